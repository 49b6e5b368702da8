#include "core/settings.h"

namespace {
settings_t& instance() {
    // Never destroyed: server_exit ends the process with exit().
    static settings_t* s = new settings_t;
    return *s;
}
}  // namespace

const settings_t& cfg() { return instance(); }
settings_t& cfg_mut() { return instance(); }
