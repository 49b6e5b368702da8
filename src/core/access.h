// The access file: every simple key by its type, default and constraint, the
// host_perms:, client_perms:, timer, logging: and dup_policy: lines, and the
// end-of-file adjustments. Any problem logs and ends the process (status 1).
#pragma once

#include <string>
#include <vector>

void read_access_file();
// A reload (hang-up in the standalone daemon): the file is read as by
// read_access_file, but a problem is logged and the settings in force are
// kept. Logs one line either way; true when the new settings took effect.
bool reload_access_file();

// The interface letters a rule's interface word covers, in table order for a
// "-" word; empty with *err set to the message on error (the caller logs it
// and exits).
std::string parse_interfaces(const char* word, int line, std::string* err);

// The loader in steps that never end the process, for read_access_file, the
// tests and the fuzzer. Functions returning bool give false with *err set to
// the message read_access_file logs before it exits with status 1; notes
// receives, in order, the messages that are logged without stopping the load.
//
// Steps 1-4 of a load: defaults, effective ids, timers, empty rule lists.
void access_reset();
// One line as read from the file (at most 2047 bytes).
bool access_parse_line(const char* text, int line, const char* path,
                       std::vector<std::string>* notes, std::string* err);
// The required keys (workdir, velkdir).
bool access_check_required(const char* path, std::string* err);
// The hang limit and water-mark adjustments.
void access_adjust(std::vector<std::string>* notes);
// A whole load from text, without the work directories: reset, every line,
// required keys, adjustments.
bool load_access_text(const std::string& text, const char* path,
                      std::vector<std::string>* notes, std::string* err);
// parse_interfaces with the file path for its messages.
std::string parse_interfaces(const char* word, int line, const char* path, std::string* err);
