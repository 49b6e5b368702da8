// The command table and the velk subcommand table with their flags. The
// dispatcher alone enforces the flags; handlers write their whole reply.
// Handlers are declared in protocol/handlers.h and defined by their modules.
#pragma once

#include "core/args.h"
#include "core/session.h"

constexpr unsigned CMD_HANDSHAKE = 0x01;
constexpr unsigned CMD_SUBCOMMANDS = 0x02;
constexpr unsigned CMD_DB_ACCESS = 0x04;
constexpr unsigned CMD_REMOTE_OK = 0x08;
constexpr unsigned CMD_PRIVILEGED = 0x10;

using cmd_handler = void (*)(session& s, arg_record& a);

struct command_row {
    const char* name;
    cmd_handler handler;
    const char* const* help;  // help lines, nullptr-terminated
    unsigned flags;
};

// Both tables end with a row whose name is nullptr.
extern const command_row command_table[];
extern const command_row subcommand_table[];

const command_row* find_command(const command_row* table, const char* name);

// Who hands the dispatcher its line: the connection loop, or the form
// command of the CGI and mail front ends (which runs only rows allowed for
// remote front ends).
enum class dispatch_from { connection, form };

// Runs one already split line: looks up its command, enforces the row's
// flags, runs the handler (velk's handler dispatches its subcommand the same
// way). Returns false when the command was not found (the connection loop
// counts an error); the 500 reply has been sent.
bool dispatch_command(session& s, arg_record& a, dispatch_from from);
