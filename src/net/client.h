// The client side of velkp over the remote connection (net/remote.h):
// opening a site's server (greeting, hello, validation with the key shared
// with the site), one command with its reply printed on standard output, the
// day's log statistics, sending an entry or a server file, starting the
// remote update, and quitting.
//
// Every failure is logged here (LOG_ERRORS with LOG_NET_ERR or LOG_XMIT_ERR);
// callers only look at the result. Nothing here ends the process. Keys and
// validation strings never reach the log.
//
// Errors: bool, true for success and false for failure, as in net/remote.h;
// server_write_entry, which has a third outcome, returns write_result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "codec/tea.h"

struct db_entry;

// What the client needs of a site record: the host to connect to (also the
// name used in messages), its port (0: the velkp default) and, when validate
// is set, the label of its key in the password file.
struct remote_site {
    const char* name = "";
    int port = 0;
    bool validate = false;
    const char* pw_label = "";
};

// Finds the key stored under a password label (the password file lookup).
using key_lookup_fn = std::optional<tea_key> (*)(const char* label);

// True when the server is open, handshaken and, where the site asks for it,
// validated; false otherwise (logged, connection closed). lookup is used
// only for a site with validate set; nullptr finds no key.
bool server_open(const remote_site& site, key_lookup_fn lookup);
// Sets the protocol level and runs one command; the reply text is printed.
bool server_command(const char* command, int level);
// Prints the day's log statistics of the server.
bool server_log_stats();
// What became of an entry sent with server_write_entry.
enum class write_result {
    stored,
    failed,   // stop sending
    refused,  // the remote refused this entry and waits for the next command
};
write_result server_write_entry(const db_entry& entry, const char* category,
                                std::uint32_t disc_id);
// Sends the open file as the server file name: true when stored. A refusal
// ("501") is a failure too: the peer may have run the rest of the data as
// commands, so the connection is not used again.
bool server_put_file(std::FILE* file, const char* name);
// Asks the server to run its database update.
bool server_update();
// Sends "quit" and closes without waiting for a reply.
void server_quit();
