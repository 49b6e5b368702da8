/*
 * Holds the fixed texts that the help command prints, along with the notice in the ver reply.
 * cmd_help finds a text through the help pointer of a command table row and sends it line by line
 * up to the nullptr, adding the line ends. The two order lists at the end serve the overviews,
 * where just the first line of each text is shown, so that line has to make sense alone. Lines are
 * sent without doubling dots, so a line consisting of "." would end the reply early for the
 * client.
 */
#include "protocol/help_texts.h"

// Closes with a heading and a blank line because cmd_help appends the subcommand usage lines right
// after it. Text added below the heading would come between the two.
const char* const help_velk[] = {
    "VELK <subcmd> (valid subcmds: HELLO LSCAT QUERY READ WRITE)",
    "    Performs a CD database operation.",
    "    Arguments are:",
    "        subcmd:  VELK subcommand to print help for.",
    "    Subcommands are:",
    "",
    nullptr,
};

// The number of offsets follows from ntrks: a disc with 3 tracks takes 3, off_1 to off_3, so the
// command has 1 + 3 + 1 = 5 arguments.
const char* const help_discid[] = {
    "DISCID <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
    "    Calculate a VELK disc ID for a given set of CD TOC information.",
    "    Arguments are:",
    "        ntrks:  total number of tracks on CD.",
    "        off_X:  frame offset of track X.",
    "        nsecs:  total playing length of the CD in seconds.",
    nullptr,
};

const char* const help_get[] = {
    "GET <file>",
    "    Gets a server system file, or lists a directory.",
    nullptr,
};

const char* const help_help[] = {
    "HELP [command [subcmd]]",
    "    Prints help information for the given server command.",
    "    With no argument, prints a list of server commands.",
    "    Arguments are:",
    "        command:  command to print help for.",
    "        subcmd:   subcommand of command to print help for.",
    nullptr,
};

// The nested brackets mean that a part of the time can be given only if the parts to its left are:
// "1430" is hour 14, minute 30, and a day needs hour, minute, second and month before it.
const char* const help_log[] = {
    "LOG [-l lines] [get [-f flag]] [start_time [end_time]] | [day [days]]",
    "    Shows message log statistics.",
    "    Arguments are:",
    "        lines:       max number of lines of list info to print.",
    "        get:         the string \"get\", to return the log itself.",
    "        flag:        the flag to filter messages by.",
    "        start_time:  date to count messages after.",
    "        end_time:    date to count messages up to.",
    "                     Format: hh[mm[ss[MM[DD[YY]]]]]",
    "        day:         the string \"day\", to count messages generated",
    "                     within the specified # of days (default 1 day).",
    "        days:        the number of days worth of messages to count.",
    nullptr,
};

const char* const help_motd[] = {
    "MOTD",
    "    Displays the message of the day.",
    nullptr,
};

// The optional argument matches cmd_proto, which reports the levels when given none and sets the
// level when given one. The accepted range, 1 to PROTO_MAX_LEVEL, is not part of this text.
const char* const help_proto[] = {
    "PROTO [level]",
    "    Displays the current and supported protocol level, and sets",
    "    the current level.",
    "    Arguments are:",
    "        level:  the protocol level to set.",
    nullptr,
};

const char* const help_put[] = {
    "PUT <file>",
    "    Puts a server system file.",
    nullptr,
};

const char* const help_quit[] = {
    "QUIT",
    "    Close database server connection.",
    nullptr,
};

const char* const help_sites[] = {
    "SITES",
    "    Print a list of known server sites.",
    nullptr,
};

const char* const help_stat[] = {
    "STAT",
    "    Print server statistics.",
    nullptr,
};

// Help is shown to anyone, but the command's row is CMD_PRIVILEGED, so running it without
// privilege gets a 401. The same holds for validate, get and put.
const char* const help_update[] = {
    "UPDATE",
    "    Update the database with new entries.",
    nullptr,
};

const char* const help_validate[] = {
    "VALIDATE",
    "    Perform user validation.",
    nullptr,
};

const char* const help_ver[] = {
    "VER",
    "    Print velkd version information.",
    nullptr,
};

const char* const help_whom[] = {
    "WHOM",
    "    List connected server users.",
    nullptr,
};

// The subcommand texts are indented four spaces further than the command texts, since their first
// lines also appear beneath the heading of help_velk. The four arguments, with "velk hello" in
// front, make the six words that cmd_hello requires.
const char* const help_velk_hello[] = {
    "    HELLO <username> <hostname> <clientname> <version>",
    "        Register necessary information with CD database server.",
    "        Arguments are:",
    "            username:    login name of user.",
    "            hostname:    host name of client system.",
    "            clientname:  name of client software.",
    "            version:     version number of client software.",
    nullptr,
};

// Takes the same arguments as discid with the disc ID in front, so a disc with 3 tracks needs 6.
const char* const help_velk_query[] = {
    "    QUERY <discid> <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
    "        Perform a search for database entries that match parameters.",
    "        Arguments are:",
    "            discid:  CD disc ID number.",
    "            ntrks:   total number of tracks on CD.",
    "            off_X:   frame offset of track X.",
    "            nsecs:   total playing length of the CD in seconds.",
    nullptr,
};

// The two spaces after READ line its arguments up with those of the five-letter HELLO, QUERY and
// WRITE when the usage lines are listed together; SRCH is padded the same way.
const char* const help_velk_read[] = {
    "    READ  <category> <discid>",
    "        Retrieve the database entry for the specified CD.",
    "        Arguments are:",
    "            category:  CD category.",
    "            discid:    CD disk ID number.",
    nullptr,
};

const char* const help_velk_srch[] = {
    "    SRCH  <keyword> <search_type> ... <search_type>",
    "        Perform a keyword search.",
    "        Arguments are:",
    "            keyword:      pseudo-regular expression to match on.",
    "            search_type:  what parts of the database to search.",
    "                          At least one of the following must be",
    "                          specified:",
    "                artist:   signifies a CD artist search.",
    "                ext:      signifies a CD extended info search.",
    "                title:    signifies a CD title search.",
    "                text:     signifies a CD track extended info search.",
    "                trk:      signifies a CD track title search.",
    nullptr,
};

const char* const help_velk_write[] = {
    "    WRITE <category> <discid>",
    "        Submit a CD database file for for inclusion in the database.",
    "        Arguments are:",
    "            category:  CD category.",
    "            discid:    CD disk ID number.",
    nullptr,
};

const char* const help_velk_lscat[] = {
    "    LSCAT",
    "        List all database categories.",
    nullptr,
};

// After velk the order is alphabetical, unlike command_table, where discid comes last. A new
// command has to be entered in both. cmd_help reads lines[0] of each row before the nullptr name,
// so a row needs at least one line.
const help_entry help_command_order[] = {
    {"velk", help_velk},         {"discid", help_discid}, {"get", help_get},
    {"help", help_help},         {"log", help_log},       {"motd", help_motd},
    {"proto", help_proto},       {"put", help_put},       {"quit", help_quit},
    {"sites", help_sites},       {"stat", help_stat},     {"update", help_update},
    {"validate", help_validate}, {"ver", help_ver},       {"whom", help_whom},
    {nullptr, nullptr},
};

// Keeps the same order as subcommand_table. It is listed after the text of "help velk", not in the
// plain "help" overview.
const help_entry help_subcommand_order[] = {
    {"hello", help_velk_hello}, {"query", help_velk_query}, {"read", help_velk_read},
    {"srch", help_velk_srch},   {"write", help_velk_write}, {"lscat", help_velk_lscat},
    {nullptr, nullptr},
};

// Has no line end because cmd_ver places it inside its single 200 line, after the version and
// patch level. The string is a literal, so callers must not free it.
const char* server_notice() { return "Audio CD description database server."; }

// The help trailer up to the contact line, which cmd_help adds.
const char* const help_trailer_lines[] = {
    "",
    "This is a VELK protocol (VELKP) CD Database Server, used for",
    "finding and retrieving VELK format Compact Disc data.",
    "",
    "velkd keeps and serves descriptions of audio compact discs:",
    "titles, track names and extended data, found by disc ID.",
    "",
    nullptr,
};
