// The command table and the velk subcommand table, and the dispatcher that
// alone enforces their flags (handshake, privilege, database access, allowed
// for the CGI and mail front ends) before a handler runs.
#include "protocol/commands.h"

#include "core/conn.h"
#include "core/format.h"
#include "core/process.h"
#include "protocol/handlers.h"
#include "protocol/help_texts.h"

// Help texts live in protocol/help_texts.cpp.
const command_row command_table[] = {
    {"velk", cmd_velk, help_velk, CMD_SUBCOMMANDS | CMD_REMOTE_OK},
    {"get", cmd_get, help_get, CMD_REMOTE_OK | CMD_PRIVILEGED},
    {"help", cmd_help, help_help, CMD_REMOTE_OK},
    {"log", cmd_log, help_log, CMD_REMOTE_OK},
    {"motd", cmd_motd, help_motd, CMD_REMOTE_OK},
    {"validate", cmd_validate, help_validate, CMD_PRIVILEGED},
    {"proto", cmd_proto, help_proto, 0},
    {"put", cmd_put, help_put, CMD_PRIVILEGED},
    {"quit", cmd_quit, help_quit, 0},
    {"sites", cmd_sites, help_sites, CMD_REMOTE_OK},
    {"stat", cmd_stat, help_stat, CMD_REMOTE_OK},
    {"update", cmd_update, help_update, CMD_PRIVILEGED},
    {"ver", cmd_ver, help_ver, CMD_REMOTE_OK},
    {"whom", cmd_whom, help_whom, CMD_REMOTE_OK},
    {"discid", cmd_discid, help_discid, CMD_REMOTE_OK},
    {nullptr, nullptr, nullptr, 0},
};

// These rows are reached through cmd_velk, never directly from dispatch_command. The hello row
// must stay without CMD_HANDSHAKE: do_hello is what raises hello_count, so with that flag no
// session could ever get past run_row. It also lacks CMD_REMOTE_OK, so cmd_velk refuses it in
// non-interactive mode.
const command_row subcommand_table[] = {
    {"hello", cmd_hello, help_velk_hello, 0},
    {"query", cmd_query, help_velk_query, CMD_HANDSHAKE | CMD_DB_ACCESS | CMD_REMOTE_OK},
    {"read", cmd_read, help_velk_read, CMD_HANDSHAKE | CMD_DB_ACCESS | CMD_REMOTE_OK},
    {"srch", cmd_srch, help_velk_srch, CMD_HANDSHAKE | CMD_DB_ACCESS | CMD_REMOTE_OK},
    {"write", cmd_write, help_velk_write, CMD_HANDSHAKE | CMD_DB_ACCESS | CMD_PRIVILEGED},
    {"lscat", cmd_lscat, help_velk_lscat, CMD_HANDSHAKE | CMD_DB_ACCESS | CMD_REMOTE_OK},
    {nullptr, nullptr, nullptr, 0},
};

// Scans from the top and returns the first match, ignoring case, so a duplicate name further down
// would never be reached. The result points into the table itself and must not be freed. A null
// name gives nullptr, which lets dispatch_command pass on a missing first word.
const command_row* find_command(const command_row* table, const char* name) {
    if (name == nullptr) return nullptr;
    for (const command_row* r = table; r->name != nullptr; r++)
        if (str_casecmp(r->name, name) == 0) return r;
    return nullptr;
}

namespace {

// The flags every row shares: the handshake, privilege and database access.
void run_row(session& s, arg_record& a, const command_row& row) {
    // The handshake is tested before privilege, so an unprivileged "velk write" without a hello
    // gets 409, not 401.
    if ((row.flags & CMD_HANDSHAKE) != 0 && s.hello_count == 0) {
        reply(s.io, "409 No handshake.\r\n");
        return;
    }
    if ((row.flags & CMD_PRIVILEGED) != 0 && !proc().privileged) {
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }
    // Noted after both refusals, so a command turned away above leaves no trace of database
    // access.
    if ((row.flags & CMD_DB_ACCESS) != 0) note_db_access(s.io);
    row.handler(s, a);
}

}  // namespace

bool dispatch_command(session& s, arg_record& a, dispatch_from from) {
    const command_row* row = find_command(command_table, a.word(0));
    if (row == nullptr) {
        reply(s.io, "500 Unrecognized command.\r\n");
        return false;
    }
    // A refused row still counts as found and returns true. For example, "proto" has flags 0, so a
    // form gets this 500 without the caller seeing an unknown command.
    if (from == dispatch_from::form && (row->flags & CMD_REMOTE_OK) == 0) {
        reply(s.io, "500 Unsupported %s mode command.\r\n", s.iface().name);
        return true;
    }
    run_row(s, a, *row);
    return true;
}

// The velk command: its second word names a row of the subcommand table.
void cmd_velk(session& s, arg_record& a) {
    if (a.nwords < 2) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    // Puts the cursor on the subcommand word before its handler runs; cmd_hello then moves it on
    // to 2 itself.
    a.cur = 1;
    const command_row* sub = find_command(subcommand_table, a.words[1]);
    if (sub == nullptr) {
        reply(s.io, "500 Unrecognized command.\r\n");
        return;
    }
    // A handler is not told the dispatch_from value, so the process mode is asked here instead.
    if (mode_non_interactive() && (sub->flags & CMD_REMOTE_OK) == 0) {
        reply(s.io, "500 Unsupported CGI mode command.\r\n");
        // No return follows, so this relies on server_exit not coming back; otherwise the refused
        // row would run below.
        server_exit(0, false);
    }
    run_row(s, a, *sub);
}
