// Help texts of the protocol commands and velk subcommands. Each text is a
// nullptr-terminated array of lines without line ends: the usage line first,
// then the purpose and argument lines. The command tables point at these
// arrays; help lists commands and subcommands in the orders given here.
#pragma once

struct help_entry {
    const char* name;
    const char* const* lines;
};

extern const char* const help_velk[];
extern const char* const help_discid[];
extern const char* const help_get[];
extern const char* const help_help[];
extern const char* const help_log[];
extern const char* const help_motd[];
extern const char* const help_proto[];
extern const char* const help_put[];
extern const char* const help_quit[];
extern const char* const help_sites[];
extern const char* const help_stat[];
extern const char* const help_update[];
extern const char* const help_validate[];
extern const char* const help_ver[];
extern const char* const help_whom[];

extern const char* const help_velk_hello[];
extern const char* const help_velk_query[];
extern const char* const help_velk_read[];
extern const char* const help_velk_srch[];
extern const char* const help_velk_write[];
extern const char* const help_velk_lscat[];

// Commands in help listing order, then subcommands in their order; each
// list ends with a row whose name is nullptr.
extern const help_entry help_command_order[];
extern const help_entry help_subcommand_order[];

// The notice that follows the version in the ver reply, and the help
// trailer up to its contact line (which names admin_email).
const char* server_notice();
extern const char* const help_trailer_lines[];
