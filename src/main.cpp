// The program's entry point: hands start-up the jobs of every module.
#include "codec/validation.h"
#include "core/startup.h"
#include "frontends/cgi.h"
#include "frontends/mail.h"
#include "fuzzy/fuzzy.h"
#include "jobs/check.h"
#include "jobs/update.h"
#include "net/listener.h"
#include "protocol/loop.h"
#include "replication/admin.h"

// Gathers the modules' functions in one constant table and passes it to velkd_main with the
// arguments; what that call returns becomes the exit status.
int main(int argc, char** argv) {
    // Entries are matched by position, so their order must follow module_jobs. The lambda adapts
    // mail_main, turning test_mode true into MAIL_TEST and false into 0.
    static const module_jobs jobs = {
        db_check,
        db_update,
        db_match_check,
        fuzzy_build,
        remote_op,
        [](session& s, bool test_mode) { mail_main(s, test_mode ? MAIL_TEST : 0); },
        cgi_main,
        serve_connection,
        run_standalone,
        print_new_key,
        validation_calculator,
    };
    return velkd_main(argc, argv, jobs);
}
