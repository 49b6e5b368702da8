// Feeds arbitrary bytes to the access-file loader as the text of an access
// file, under each kind of invoker and run mode that changes how rule lines
// are read, then runs the version comparison of every client rule it built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/access.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/version.h"

namespace {

struct invoker {
    run_mode mode;
    bool privileged;
};
const invoker invokers[] = {
    {run_mode::server, true},
    {run_mode::server, false},
    {run_mode::admin, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    proc().quiet = true;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const invoker& inv : invokers) {
        proc().mode = inv.mode;
        proc().privileged = inv.privileged;
        proc().start_perms = host_perms{};
        std::vector<std::string> notes;
        std::string err;
        load_access_text(text, "/fuzz/access", &notes, &err);
        for (const auto& rules : cfg().client_rules)
            for (const client_perms& r : rules) {
                version_compare(r.low.c_str(), r.high.c_str(), 0);
                version_compare(r.high.c_str(), r.low.c_str(), 1);
            }
    }
    return 0;
}
