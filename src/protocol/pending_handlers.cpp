// Handlers of commands whose modules are not built yet. Each module removes
// its handlers from here when it defines them.
#include "core/conn.h"
#include "protocol/handlers.h"

#define VELK_PENDING(fn) \
    void fn(session&, arg_record&) { reply("500 Command unimplemented.\r\n"); }

