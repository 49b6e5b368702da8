// The state a replication test leaves behind in the process: the remote
// connection, the site file reader, the history held for transmission, the
// SMTP port and the local host name. A fixture's TearDown calls
// replication_reset before its relay and work directory go.
#pragma once

void replication_reset();
