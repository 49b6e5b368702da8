// The access file: every simple key by its type, default and constraint, the
// host_perms:, client_perms:, timer, logging: and dup_policy: lines, and the
// end-of-file adjustments. Any problem logs and ends the process (status 1).
#pragma once

#include <string>

void read_access_file();

// The interface letters a rule's interface word covers, in table order for a
// "-" word; empty with *err set to the message on error (the caller logs it
// and exits).
std::string parse_interfaces(const char* word, int line, std::string* err);
