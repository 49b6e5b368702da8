// The hello handshake of the velk command and of the CGI and mail forms.
#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/session.h"

// Takes the four words user, host, client and version from a.cur on.
// Refuses (ending the process) or hangs by the client rules. 0 on success,
// -1 when a hello was already made.
int do_hello(session& s, arg_record& a);

// The user id of a connection: the CRC of "user host remotehost".
std::uint32_t make_user_id(const char* user, const char* host, const char* remote);
