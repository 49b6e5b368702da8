// The standalone TCP listener and the service table. run_standalone binds,
// detaches and forks one child per connection; it returns only in such a
// child, with the connection on descriptor 0. Configuration failures before
// the daemon detaches end the process directly with status 1; later ones go
// through server_exit.
//
// Errors: nothing here returns a success flag (net/remote.h has the module's
// bool convention); service_lookup gives a row index or -1.
#pragma once

#include <cstdint>

constexpr int SERVICE_VELKP = 0;
constexpr int SERVICE_SMTP = 1;
constexpr int SERVICE_HTTP = 2;

struct service_row {
    const char* name;
    const char* proto;
    int port;  // default port, host byte order
};

// Three rows ("velkp", "smtp", "http") and an end row with a null name.
extern const service_row service_table[];

// Row index of the service (ASCII case ignored), or -1.
int service_lookup(const char* name);

// The port of a socket address, in network byte order: a configured port
// other than 0 as given (low 16 bits); 0 means the service's port from the
// system's services database, or the table's default.
std::uint16_t service_port(int port, int service);

// port: the -s port, 0 for "default". Returns only in a connection child.
void run_standalone(int port);
