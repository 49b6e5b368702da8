/*
 * Returns the process-wide state a replication test can change to a neutral start between tests.
 */
#include "support/replication_env.h"

#include "core/process.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "replication/history.h"
#include "replication/sites.h"

void replication_reset() {
    remote_close();
    site_close();
    hist_drop();
    smtp_set_port(0);
    proc().local_host = "unknown";
}
