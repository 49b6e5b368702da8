// Declarations of every command handler named in the command tables. Each is
// defined by the module that owns the command.
#pragma once

#include "protocol/commands.h"

// Connection loop.
void cmd_velk(session& s, arg_record& a);
// General commands.
void cmd_help(session& s, arg_record& a);
void cmd_quit(session& s, arg_record& a);
void cmd_ver(session& s, arg_record& a);
void cmd_proto(session& s, arg_record& a);
void cmd_whom(session& s, arg_record& a);
void cmd_motd(session& s, arg_record& a);
void cmd_get(session& s, arg_record& a);
void cmd_put(session& s, arg_record& a);
void cmd_srch(session& s, arg_record& a);
// Access control.
void cmd_hello(session& s, arg_record& a);
// Database.
void cmd_discid(session& s, arg_record& a);
void cmd_lscat(session& s, arg_record& a);
void cmd_query(session& s, arg_record& a);
void cmd_read(session& s, arg_record& a);
void cmd_write(session& s, arg_record& a);
void cmd_update(session& s, arg_record& a);
// Validation.
void cmd_validate(session& s, arg_record& a);
// Log statistics.
void cmd_log(session& s, arg_record& a);
void cmd_stat(session& s, arg_record& a);
// Sites.
void cmd_sites(session& s, arg_record& a);
