// The access file loader. One table holds every simple key with its type,
// constraint, setting and default, and one loader walks it; the rule lines
// (host_perms:, client_perms:), the timer lines, logging: and dup_policy:
// have their own small parsers. The deciding steps return a message instead
// of ending the process; read_access_file logs it and exits with status 1.
#include "core/access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>

#include "core/args.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/version.h"
#include "log/log.h"

namespace {

// User ids, group ids and modes share one unsigned slot in the key table.
static_assert(std::is_same_v<uid_t, unsigned> && std::is_same_v<gid_t, unsigned> &&
                  std::is_same_v<mode_t, unsigned>,
              "uid_t, gid_t and mode_t are expected to be unsigned int");

enum class key_type { path, integer, user, group, string, mode, boolean };
// load_key consults the limit for integers only. Modes are held to 0777 because of their type, and
// the required paths are tested by name in access_check_required once the whole file is read, so a
// new required path needs a test there too.
enum class key_limit { none, required, at_least_0, at_least_1, at_most_0777 };

using member_ref = std::variant<std::string settings_t::*, int settings_t::*, long settings_t::*,
                                unsigned settings_t::*, bool settings_t::*>;

// The type and the member must agree, because load_key picks the variant alternative from the
// type: paths and strings need a std::string member, integers an int or long, users, groups and
// modes an unsigned, booleans a bool. A mismatch compiles, but std::get throws when the key is
// loaded.
struct key_row {
    const char* key;
    key_type type;
    key_limit limit;
    bool reset;           // false: keeps its value when the file is read again
    member_ref member;
    const char* text_default;  // paths and strings
    long num_default;          // numbers, modes and bools
};

using K = key_type;
using L = key_limit;
using S = settings_t;

// Every simple key, in file-documentation order. User and group rows are not
// reset but get the effective ids at every load (access_reset).
constexpr key_row key_table[] = {
    {"motdfile", K::path, L::none, true, &S::motdfile, "", 0},
    {"sitefile", K::path, L::none, true, &S::sitefile, "", 0},
    {"pwdfile", K::path, L::none, true, &S::pwdfile, "", 0},
    {"workdir", K::path, L::required, true, &S::workdir, "", 0},
    {"velkdir", K::path, L::required, true, &S::velkdir, "", 0},
    {"dupdir", K::path, L::none, true, &S::dupdir, "", 0},
    {"postdir", K::path, L::none, true, &S::postdir, "", 0},
    {"smtphost", K::string, L::none, true, &S::smtphost, "localhost", 0},
    {"admin_email", K::string, L::none, false, &S::admin_email, "postmaster", 0},
    {"bounce_email", K::string, L::none, true, &S::bounce_email, "", 0},
    {"test_email", K::string, L::none, true, &S::test_email, "", 0},
    {"mail_crc_only", K::string, L::none, true, &S::mail_crc_only, "", 0},
    {"elapse_time", K::integer, L::none, true, &S::elapse_time, nullptr, 500},
    {"delay_time", K::integer, L::none, true, &S::delay_time, nullptr, 250},
    {"xmit_time", K::integer, L::at_least_0, true, &S::xmit_time, nullptr, 60},
    {"email_time", K::integer, L::at_least_0, true, &S::email_time, nullptr, 500},
    {"lock_time", K::integer, L::at_least_0, true, &S::lock_time, nullptr, 250},
    {"hang_time", K::integer, L::at_least_0, true, &S::hang_time, nullptr, 60},
    {"max_hangs", K::integer, L::at_least_0, true, &S::max_hangs, nullptr, 10},
    {"lock_wait", K::integer, L::at_least_0, true, &S::lock_wait, nullptr, 60},
    {"transmits", K::integer, L::at_least_0, true, &S::transmits, nullptr, 2},
    {"post_lines", K::integer, L::at_least_0, true, &S::post_lines, nullptr, 1024},
    {"put_size", K::integer, L::at_least_0, true, &S::put_size, nullptr, 102400},
    {"users", K::integer, L::at_least_0, true, &S::users, nullptr, 100},
    {"fuzzy_factor", K::integer, L::at_least_0, true, &S::fuzzy_factor, nullptr, 900},
    {"fuzzy_div", K::integer, L::at_least_1, true, &S::fuzzy_div, nullptr, 4},
    {"listen_backlog", K::integer, L::at_least_1, true, &S::listen_backlog, nullptr, 128},
    {"log_hiwat", K::integer, L::at_least_0, true, &S::log_hiwat, nullptr, 512000},
    {"log_lowat", K::integer, L::at_least_0, true, &S::log_lowat, nullptr, 384000},
    {"user", K::user, L::none, false, &S::user, nullptr, 0},
    {"group", K::group, L::none, false, &S::group, nullptr, 0},
    {"file_mode", K::mode, L::at_most_0777, true, &S::file_mode, nullptr, 0644},
    {"dir_mode", K::mode, L::at_most_0777, true, &S::dir_mode, nullptr, 0755},
    {"db_user", K::user, L::none, false, &S::db_user, nullptr, 0},
    {"db_group", K::group, L::none, false, &S::db_group, nullptr, 0},
    {"db_file_mode", K::mode, L::at_most_0777, true, &S::db_file_mode, nullptr, 0644},
    {"db_dir_mode", K::mode, L::at_most_0777, true, &S::db_dir_mode, nullptr, 0755},
    {"strip_ext", K::boolean, L::none, true, &S::strip_ext, nullptr, 0},
};

// The connection timers in timer order (TIMER_INPUT, TIMER_ACCESS,
// TIMER_CONNECT): the word before "_time:" and the default seconds.
struct timer_key {
    const char* name;
    int default_secs;
};
// The position in this array is the index into timer_secs, so the order must follow the TIMER_
// constants.
constexpr timer_key timer_keys[TIMER_COUNT] = {{"input", 60}, {"access", 60}, {"connect", 600}};

// Writes the default of every setting the file can give; rows that keep
// their value when the file is read again only when all is set.
void apply_defaults(settings_t& c, bool all) {
    for (const key_row& row : key_table) {
        if (!all && !row.reset) continue;
        // The visitor is compiled once for each member type. A string member takes the text
        // default, with nullptr read as empty, and the others convert num_default to their own
        // type. The 0 given to user and group rows here is replaced by access_reset before a file
        // is read.
        std::visit(
            [&](auto m) {
                using T = std::remove_reference_t<decltype(c.*m)>;
                if constexpr (std::is_same_v<T, std::string>)
                    c.*m = row.text_default ? row.text_default : "";
                else
                    c.*m = static_cast<T>(row.num_default);
            },
            row.member);
    }
    // These settings have no row in key_table, so the loop above does not reach them. A new
    // setting outside the table needs its default here, or a reload would carry the old value over
    // when the line is removed from the file.
    c.dup_policy = DUP_COMPARE;
    c.save_dups = false;
    c.log_flags = LOG_ALL;
    for (int t = 0; t < TIMER_COUNT; ++t) c.timer_secs[t] = timer_keys[t].default_secs;
}

std::string format_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first vsnprintf only measures, the second writes into a string of that size.
// A va_list cannot be walked twice, hence the copy. The size passed is one more than size()
// because vsnprintf also writes the terminator, which lands on the string's own. A formatting
// error gives an empty string.
std::string format_msg(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// The result is constantly false, so that a parser can set the message and give up in one return
// statement.
bool syntax_error(int line, const char* path, std::string* err) {
    *err = format_msg("Syntax error, line %d in %s.", line, path);
    return false;
}

// A whole word of octal digits, kept within 32 bits.
bool parse_octal(const char* w, unsigned long* out) {
    // An empty word is refused, unlike in parse_id. For "644" v goes 6, 52, 420, which is 0644.
    // Testing the bound after each digit keeps v small enough that the next step cannot overflow a
    // 64-bit long.
    if (!*w) return false;
    unsigned long v = 0;
    for (const char* p = w; *p; ++p) {
        if (*p < '0' || *p > '7') return false;
        v = v * 8 + static_cast<unsigned long>(*p - '0');
        if (v > 0xFFFFFFFFUL) return false;
    }
    *out = v;
    return true;
}

// A whole word of decimal digits that fits an id. Not parse_decimal_word
// (core/parse.h): no sign, the unsigned range, and "" reads as 0.
bool parse_id(const char* w, unsigned* out) {
    unsigned long v = 0;
    for (const char* p = w; *p; ++p) {
        if (!is_digit(*p)) return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // With a 32-bit unsigned, 4294967295 is still accepted and 4294967296 is refused, before
        // the cast below could wrap it to 0.
        if (v > UINT_MAX) return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// Reads one value of a simple key into the settings.
bool load_key(const key_row& row, const char* value, int line, const char* path,
              std::string* err) {
    // Values go straight into the settings in force, not into a scratch copy. A line that fails
    // later does not undo them; reload_access_file depends on its own saved copy for that.
    settings_t& c = cfg_mut();
    switch (row.type) {
    case K::path:
        if (std::strlen(value) > ACCESS_PATH_MAX) {
            *err = format_msg("Pathname too long (max %d) on line %d in %s.",
                              static_cast<int>(ACCESS_PATH_MAX), line, path);
            return false;
        }
        // This also refuses an empty value, whose first character is the terminator. To leave an
        // optional path unset, its line has to be left out.
        if (value[0] != '/') {
            *err = format_msg("Absolute path required for %s on line %d in %s.", row.key, line,
                              path);
            return false;
        }
        c.*std::get<std::string S::*>(row.member) = value;
        return true;
    case K::string:
        if (std::strlen(value) > ACCESS_STRING_MAX) {
            *err = format_msg("Value too long (max %d) on line %d in %s.",
                              static_cast<int>(ACCESS_STRING_MAX), line, path);
            return false;
        }
        c.*std::get<std::string S::*>(row.member) = value;
        return true;
    case K::integer: {
        long v = 0;
        // A sign is allowed for every integer, so that a negative value reaches the limit test and
        // gets a message naming the key. Rows without a limit, such as elapse_time, do accept
        // negative numbers.
        if (!parse_decimal_word(value, v, decimal_sign::any))
            return syntax_error(line, path, err);
        if ((row.limit == L::at_least_0 && v < 0) || (row.limit == L::at_least_1 && v < 1)) {
            *err = format_msg("Illegal value for %s (%d), line %d in %s.", row.key,
                              static_cast<int>(v), line, path);
            return false;
        }
        // The variant shows whether the member is an int or a long. Any other alternative would
        // make the std::get below throw.
        if (auto* m = std::get_if<int S::*>(&row.member))
            c.**m = static_cast<int>(v);
        else
            c.*std::get<long S::*>(row.member) = v;
        return true;
    }
    case K::user:
    case K::group: {
        unsigned& slot = c.*std::get<unsigned S::*>(row.member);
        // "default" leaves the slot alone, so it means the effective id set by access_reset,
        // unless an earlier line for the same key changed it. The early return also keeps
        // group_given unset.
        if (std::strcmp(value, "default") == 0) return true;
        // db_group shares this case, so comparing addresses singles out the group key. The flag
        // records that the file named a group explicitly, by number or by name.
        if (&slot == &c.group) c.group_given = true;
        // A leading digit decides for a number with no fallback to a name lookup: "12abc" is a
        // syntax error even if an account has that name.
        if (is_digit(value[0])) {
            if (!parse_id(value, &slot)) return syntax_error(line, path, err);
            return true;
        }
        if (row.type == K::user) {
            const passwd* pw = getpwnam(value);
            if (!pw) {
                *err = format_msg("Unknown user \"%s\", line %d in %s.", value, line, path);
                return false;
            }
            // The id is copied at once, since getpwnam returns storage that a later lookup may
            // overwrite.
            slot = pw->pw_uid;
        } else {
            const group* gr = getgrnam(value);
            if (!gr) {
                *err = format_msg("Unknown group \"%s\", line %d in %s.", value, line, path);
                return false;
            }
            slot = gr->gr_gid;
        }
        return true;
    }
    case K::mode: {
        unsigned long v = 0;
        if (!parse_octal(value, &v)) return syntax_error(line, path, err);
        // Any bit above the nine permission bits is refused, so 1755 fails because of 01000. The
        // message prints the mode in octal, as the file gives it.
        if (v & ~0777UL) {
            *err = format_msg("Illegal mode for %s (%lo), line %d in %s.", row.key, v, line, path);
            return false;
        }
        c.*std::get<unsigned S::*>(row.member) = static_cast<unsigned>(v);
        return true;
    }
    case K::boolean: {
        bool& slot = c.*std::get<bool S::*>(row.member);
        long v = 0;
        // Numbers are tried before words. A number other than 0 or 1 is an error at once and does
        // not fall through to the word tests.
        if (parse_decimal_word(value, v, decimal_sign::any)) {
            if (v != 0 && v != 1) return syntax_error(line, path, err);
            slot = v == 1;
        } else if (str_casecmp(value, "no") == 0 || str_casecmp(value, "false") == 0) {
            slot = false;
        } else if (str_casecmp(value, "yes") == 0 || str_casecmp(value, "true") == 0) {
            slot = true;
        } else {
            return syntax_error(line, path, err);
        }
        return true;
    }
    }
    return syntax_error(line, path, err);
}

// The key row the first word names ("key:" followed by anything), or nullptr.
const key_row* find_key(const char* word) {
    for (const key_row& row : key_table) {
        std::size_t n = std::strlen(row.key);
        // The colon test keeps a key from matching a longer one that begins the same way: for
        // "users:" the row "user" agrees on four characters, but the next one is 's'. The
        // comparison is case-sensitive, unlike that of the rule, timer, logging and policy
        // keywords.
        if (std::strncmp(word, row.key, n) == 0 && word[n] == ':') return &row;
    }
    return nullptr;
}

// The index returned serves interface_table, host_rules and client_rules alike. Only the first
// IF_WITH_RULES entries are searched, so the letter of an interface beyond them is treated as
// unknown.
int interface_of_letter(char letter) {
    for (int i = 0; i < IF_WITH_RULES; ++i)
        if (interface_table[i].letter == letter) return i;
    return -1;
}

// connect / noconnect / hang -> connect mode; -1 for anything else.
int connect_word(const char* w) {
    if (str_casecmp(w, "connect") == 0) return CONNECT_OK;
    if (str_casecmp(w, "noconnect") == 0) return CONNECT_REFUSE;
    if (str_casecmp(w, "hang") == 0) return CONNECT_HANG;
    return -1;
}

// "yes"/"noyes" pairs such as post/nopost: 0 allowed, 1 denied, -1 neither.
int deny_word(const char* w, const char* allow) {
    if (str_casecmp(w, allow) == 0) return 0;
    // For allow "post", the word "nopost" matches "no" and then "post" from its third character,
    // giving 1. The offset stays inside the word because two characters have already matched.
    if (str_ncasecmp(w, "no", 2) == 0 && str_casecmp(w + 2, allow) == 0) return 1;
    return -1;
}

bool host_perms_line(const arg_record& a, int line, const char* path,
                     std::vector<std::string>* notes, std::string* err) {
    // Nine words are the keyword, the interface letters, the host pattern, the connect word, the
    // post, update, get and put words, and the password label. In the run modes that are not
    // listed below, a line with the right count is accepted without looking at its contents.
    if (a.nwords != 9) return syntax_error(line, path, err);
    run_mode m = proc().mode;
    if (m != run_mode::server && m != run_mode::cgi && m != run_mode::mail) return true;

    std::string letters = parse_interfaces(a.words[1], line, path, err);
    if (letters.empty()) return false;

    // The record starts as a copy of start_perms, so whatever the rest of this function leaves
    // unset, as it does for an unprivileged invoker, keeps the value given there.
    host_perms rec = proc().start_perms;
    rec.pattern = a.words[2];
    int connect = connect_word(a.words[3]);
    if (connect < 0) return syntax_error(line, path, err);

    // Words five to nine are examined only for a privileged process. An unprivileged one accepts
    // the same line even if those words are misspelt, while a bad connect word stops both.
    if (proc().privileged) {
        int post = deny_word(a.words[4], "post");
        int update = deny_word(a.words[5], "update");
        int get = deny_word(a.words[6], "get");
        int put = deny_word(a.words[7], "put");
        if (post < 0 || update < 0 || get < 0 || put < 0) return syntax_error(line, path, err);
        rec.post_denied = post == 1;
        rec.update_denied = update == 1;
        rec.get_denied = get == 1;
        rec.put_denied = put == 1;
        const char* pw = a.words[8];
        if (str_casecmp(pw, "nopasswd") == 0) {
            rec.pw = PW_NONE;
        } else {
            if (std::strlen(pw) > PW_LABEL_MAX) {
                if (notes) notes->push_back("Password label too long.");
                return syntax_error(line, path, err);
            }
            rec.pw_label = pw;
            rec.pw = PW_REQUIRED;
        }
    }

    // An unprivileged invoker gets a connect-only record for every listed
    // interface, so that a rule never silently covers fewer interfaces.
    for (char letter : letters) {
        int i = interface_of_letter(letter);
        // Each interface gets its own copy, because the connect mode may differ between interfaces
        // of one rule. A hang on an interface marked IFP_LOCAL becomes a refusal there, while the
        // other interfaces on the line keep the hang.
        host_perms r = rec;
        r.connect = connect;
        if (connect == CONNECT_HANG && (interface_table[i].props & IFP_LOCAL))
            r.connect = CONNECT_REFUSE;
        // Appending keeps the rules of an interface in file order.
        cfg_mut().host_rules[i].push_back(std::move(r));
    }
    return true;
}

bool client_perms_line(const arg_record& a, int line, const char* path, std::string* err) {
    // Six words are the keyword, the interface letters, the permission, the client, and the low
    // and high version. The permission word must be in lower case here, unlike the words of a
    // host_perms line.
    if (a.nwords != 6) return syntax_error(line, path, err);
    std::string letters = parse_interfaces(a.words[1], line, path, err);
    if (letters.empty()) return false;

    const char* perm = a.words[2];
    int permission;
    if (std::strcmp(perm, "allow") == 0)
        permission = CLIENT_ALLOW;
    else if (std::strcmp(perm, "disallow") == 0)
        permission = CLIENT_DISALLOW;
    else if (std::strcmp(perm, "hang") == 0)
        permission = CLIENT_HANG;
    else
        return syntax_error(line, path, err);

    const char* low = a.words[4];
    const char* high = a.words[5];
    // The bounds are compared only when both are real versions: "-" on either side leaves nothing
    // to compare, and identical texts are accepted as a range of one version. A nonzero result
    // from version_compare is taken to mean that low is above high.
    if (std::strcmp(low, "-") != 0 && std::strcmp(high, "-") != 0 && std::strcmp(low, high) != 0 &&
        version_compare(low, high, 0)) {
        *err = format_msg("Lower bound > upper bound in perms rule on line %d in %s.", line, path);
        return false;
    }

    for (char letter : letters) {
        int i = interface_of_letter(letter);
        client_perms r;
        r.client = a.words[3];
        r.low = low;
        r.high = high;
        r.permission = permission;
        // As with host rules, a hang is softened on local interfaces only: the record for such an
        // interface disallows the client, and the others from the same line still hang it.
        if (permission == CLIENT_HANG && (interface_table[i].props & IFP_LOCAL))
            r.permission = CLIENT_DISALLOW;
        cfg_mut().client_rules[i].push_back(std::move(r));
    }
    return true;
}

// The timer a "<name>_time:" word names, or -1.
int timer_of_word(const char* w) {
    for (int t = 0; t < TIMER_COUNT; ++t) {
        std::size_t n = std::strlen(timer_keys[t].name);
        // The word is matched in two parts: for "input_time:" the first five characters match the
        // name and the rest must be exactly "_time:", both in either case. Keys such as lock_time:
        // do not get this far, because parse_record looks in key_table first.
        if (str_ncasecmp(w, timer_keys[t].name, n) == 0 && str_casecmp(w + n, "_time:") == 0) return t;
    }
    return -1;
}

bool timer_line(const arg_record& a, int t, int line, const char* path, std::string* err) {
    if (a.nwords != 2) return syntax_error(line, path, err);
    long v = 0;
    if (!parse_decimal_word(a.words[1], v, decimal_sign::any))
        return syntax_error(line, path, err);
    // Zero is accepted; only negative seconds are refused. This message gives the line but not the
    // file path.
    if (v < 0) {
        *err = format_msg("Illegal %s value, line %d.", timer_keys[t].name, line);
        return false;
    }
    cfg_mut().timer_secs[t] = static_cast<int>(v);
    return true;
}

bool logging_line(const arg_record& a, int line, const char* path, std::string* err) {
    if (a.nwords < 2) return syntax_error(line, path, err);
    std::uint32_t flags = 0;
    // The words apply from left to right, and the one whose bit is LOG_NONE clears everything
    // before it, so only flags listed after it count. The result is built in a local, so an
    // unknown word leaves log_flags as it was.
    for (int i = 1; i < a.nwords; ++i) {
        const log_flag_row* row = log_flag_by_name(a.words[i]);
        if (!row) return syntax_error(line, path, err);
        if (row->bit == LOG_NONE)
            flags = 0;
        else
            flags |= row->bit;
    }
    cfg_mut().log_flags = flags;
    return true;
}

bool dup_policy_line(const arg_record& a, int line, const char* path, std::string* err) {
    // The value must be a single word in lower case, although the keyword before it is accepted in
    // either case.
    if (a.nwords != 2) return syntax_error(line, path, err);
    const char* v = a.words[1];
    int policy;
    if (std::strcmp(v, "never") == 0)
        policy = DUP_NEVER;
    else if (std::strcmp(v, "always") == 0)
        policy = DUP_ALWAYS;
    else if (std::strcmp(v, "compare") == 0)
        policy = DUP_COMPARE;
    else
        return syntax_error(line, path, err);
    cfg_mut().dup_policy = policy;
    return true;
}

// Splits and interprets the line held in a.line.
bool parse_record(arg_record& a, int line, const char* path, std::vector<std::string>* notes,
                  std::string* err) {
    split_args(a, 0);
    // Blank lines and comments return before the split errors are looked at, so an unbalanced
    // quote in a comment, for instance, does not produce a note. On other lines a split error is
    // only noted and the line is still interpreted.
    if (a.nwords == 0 || a.words[0][0] == '#') return true;
    if (a.errors && notes)
        notes->push_back(format_msg("Parse error in access file %s on line %d.", path, line));

    const char* first = a.words[0];
    // Simple keys are tried first, then the lines with parsers of their own. A simple key takes
    // exactly one value, so a key without a value or with two is a syntax error.
    if (const key_row* row = find_key(first)) {
        if (a.nwords != 2) return syntax_error(line, path, err);
        return load_key(*row, a.words[1], line, path, err);
    }
    if (str_casecmp(first, "host_perms:") == 0) return host_perms_line(a, line, path, notes, err);
    if (str_casecmp(first, "client_perms:") == 0) return client_perms_line(a, line, path, err);
    int t = timer_of_word(first);
    if (t >= 0) return timer_line(a, t, line, path, err);
    if (str_casecmp(first, "logging:") == 0) return logging_line(a, line, path, err);
    if (str_casecmp(first, "dup_policy:") == 0) return dup_policy_line(a, line, path, err);
    // An unknown keyword stops the load instead of being skipped, so a misspelt rule cannot go
    // unnoticed.
    return syntax_error(line, path, err);
}

// The noreturn attribute relies on server_exit not coming back, so read_access_file returns only
// after a successful load.
[[noreturn]] void fail(const std::string& msg) {
    log_msg(LOG_ERRORS, "%s", msg.c_str());
    server_exit(1);
}

void log_notes(std::vector<std::string>& notes) {
    for (const std::string& n : notes) log_msg(LOG_ERRORS, "%s", n.c_str());
    notes.clear();
}

}  // namespace

// A leading '-' inverts the list: the letters after it are left out and the result holds the rest
// in table order, whereas a plain list keeps the order written. A lone "-" therefore selects every
// interface with rules. An empty result means failure, with the message in *err.
std::string parse_interfaces(const char* word, int line, const char* path, std::string* err) {
    bool except = word[0] == '-';
    bool seen[IF_WITH_RULES] = {};
    std::string listed;
    for (const char* p = word + (except ? 1 : 0); *p; ++p) {
        int i = interface_of_letter(*p);
        if (i < 0) {
            syntax_error(line, path, err);
            return {};
        }
        // A repeated letter is an error in both forms. In a plain list it would otherwise add the
        // same rule twice to one interface.
        if (seen[i]) {
            *err = format_msg("Interface flag '%c' multiply defined on line %d in %s.", *p, line,
                              path);
            return {};
        }
        seen[i] = true;
        listed += *p;
    }
    std::string out;
    if (except) {
        for (int i = 0; i < IF_WITH_RULES; ++i)
            if (!seen[i]) out += interface_table[i].letter;
    } else {
        out = listed;
    }
    // This catches an empty word as well as a '-' list that names every interface and so leaves
    // none.
    if (out.empty()) *err = format_msg("No interface flag defined on line %d in %s.", line, path);
    return out;
}

std::string parse_interfaces(const char* word, int line, std::string* err) {
    // For callers without a path of their own, messages name the access file of the settings in
    // force.
    return parse_interfaces(word, line, cfg().access_path.c_str(), err);
}

// A new settings object has all table defaults before any file is read, including those of rows
// that a reload does not reset.
settings_t::settings_t() { apply_defaults(*this, true); }

void access_reset() {
    settings_t& c = cfg_mut();
    // With false, the rows marked as not reset are skipped. The user and group rows among them are
    // overwritten just below, so admin_email is the one table value that really survives a reload.
    apply_defaults(c, false);
    // User and group rows keep no value across loads: they take the
    // effective ids at every load.
    for (const key_row& row : key_table) {
        if (row.type == K::user) c.*std::get<unsigned S::*>(row.member) = geteuid();
        if (row.type == K::group) c.*std::get<unsigned S::*>(row.member) = getegid();
    }
    // Cleared here so that the flag tells about the current file only, not about a group line
    // since removed from it.
    c.group_given = false;
    // The rule parsers only append, so without this clearing each reload would add the file's
    // rules behind the old ones.
    for (int i = 0; i < IF_WITH_RULES; ++i) {
        c.host_rules[i].clear();
        c.client_rules[i].clear();
    }
}

bool access_parse_line(const char* text, int line, const char* path,
                       std::vector<std::string>* notes, std::string* err) {
    arg_record a;
    std::size_t n = std::strlen(text);
    // A longer text is cut to what fits in the line buffer with its terminator, and the remainder
    // is dropped. load_access_text instead treats the remainder as a further line.
    if (n > LINE_BUF_SIZE - 1) n = LINE_BUF_SIZE - 1;
    std::memcpy(a.line, text, n);
    a.line[n] = '\0';
    return parse_record(a, line, path, notes, err);
}

// Runs after the last line because the keys may come in any order. An absent line shows up as the
// empty default, since load_key refuses an empty path.
bool access_check_required(const char* path, std::string* err) {
    const settings_t& c = cfg();
    if (c.workdir.empty()) {
        *err = format_msg("No work directory specified in %s.", path);
        return false;
    }
    if (c.velkdir.empty()) {
        *err = format_msg("No VELK directory specified in %s.", path);
        return false;
    }
    return true;
}

void access_adjust(std::vector<std::string>* notes) {
    settings_t& c = cfg_mut();
    // With max_hangs 10 and users 5, max_hangs becomes 5. This cannot be tested while the keys are
    // read, since either line may come first.
    if (c.max_hangs > c.users) {
        if (notes)
            notes->push_back(format_msg("Max concurrent hangs (%d) > max users (%d). Setting to %d.",
                                        c.max_hangs, c.users, c.users));
        c.max_hangs = c.users;
    }
    // Raising only one mark can trip this: log_hiwat 100000 with the default log_lowat of 384000
    // sets both to 0 and adds a note. Equal marks are treated the same way.
    if (c.log_hiwat > 0 && c.log_hiwat <= c.log_lowat) {
        if (notes)
            notes->push_back(
                "Log file low water mark is not lower than the high water mark - disabling "
                "auto-paring.");
        c.log_hiwat = c.log_lowat = 0;
    }
    // A zero in either mark turns both off without a note. For instance, 512000 and 0 pass the
    // test above, but the high mark is still cleared here.
    if (c.log_hiwat == 0 || c.log_lowat == 0) c.log_hiwat = c.log_lowat = 0;
}

bool load_access_text(const std::string& text, const char* path, std::vector<std::string>* notes,
                      std::string* err) {
    // Although the text comes from memory, this resets and fills the settings in force. Unlike
    // load_access_file it makes no directories, does not call set_server_files and does not set
    // loaded.
    access_reset();
    // Lines as a line reader with a 2048-byte buffer gives them: up to and
    // including a line feed, at most 2047 bytes each.
    arg_record a;
    std::size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        std::size_t n = 0;
        // The increment inside the test counts the line feed as part of the line: "ab\ncd" gives
        // pieces of 3 and 2 bytes. With a 2048-byte buffer, a 3000-byte line is split into 2047
        // and 953 bytes, each parsed and numbered as a line, so later line numbers in messages
        // shift by one.
        while (pos + n < text.size() && n < LINE_BUF_SIZE - 1) {
            if (text[pos + n++] == '\n') break;
        }
        std::memcpy(a.line, text.data() + pos, n);
        a.line[n] = '\0';
        pos += n;
        if (!parse_record(a, ++line, path, notes, err)) return false;
    }
    if (!access_check_required(path, err)) return false;
    access_adjust(notes);
    return true;
}

namespace {

// One whole load of the access file into the settings in force: false with
// *err on the first problem (the settings are then partly loaded); notes gets
// the messages that do not stop the load, in order.
bool load_access_file(std::vector<std::string>* notes, std::string* err) {
    // The path is held by value so that the pointers passed on below stay valid whatever the load
    // changes in the settings.
    const std::string path = cfg().access_path;
    access_reset();

    std::FILE* f = std::fopen(path.c_str(), "r");
    // The settings have already been reset at this point, so even a file that cannot be opened
    // leaves defaults behind. That is why a reload must save its copy before calling this
    // function.
    if (!f) {
        *err = format_msg("Can't open access file: %s (%d).", path.c_str(), errno);
        return false;
    }
    arg_record a;
    int line = 0;
    bool ok = true;
    // Reading stops at the first bad line, so *err keeps the first message and its line number.
    // The file is closed below on both outcomes.
    while (ok && std::fgets(a.line, sizeof a.line, f))
        ok = parse_record(a, ++line, path.c_str(), notes, err);
    std::fclose(f);
    // The order matters: the required paths are checked before make_work_dirs, so no directories
    // are made for a file that failed to parse or lacks one of them. The || chain also stops at
    // the first failure, which keeps later steps from replacing its message.
    if (!ok || !access_check_required(path.c_str(), err) || !make_work_dirs(err)) return false;
    set_server_files();
    access_adjust(notes);
    // Set last, so no failing step above can mark the settings as loaded.
    cfg_mut().loaded = true;
    return true;
}

}  // namespace

void read_access_file() {
    std::vector<std::string> notes;
    std::string err;
    bool ok = load_access_file(&notes, &err);
    // The notes are logged even when the load failed, and before the fatal message, because fail
    // ends the process and they would be lost.
    log_notes(notes);
    if (!ok) fail(err);
}

bool reload_access_file() {
    // A full copy is needed because the load resets and fills the settings in place; it brings
    // back the rules, timers and flags together.
    const settings_t kept = cfg();
    std::vector<std::string> notes;
    std::string err;
    bool ok = load_access_file(&notes, &err);
    if (!ok) cfg_mut() = kept;  // the messages go to the log in force
    log_notes(notes);
    // The pointer is fetched only after the possible restore, since assigning the settings can
    // invalidate a c_str() taken earlier.
    const char* path = cfg().access_path.c_str();
    if (!ok) {
        log_msg(LOG_ERRORS, "%s", err.c_str());
        log_msg(LOG_ERRORS, "Access file %s not reloaded; the settings in force are kept.", path);
        // In contrast to read_access_file, a bad file does not end the process here: the caller
        // gets false and goes on with the restored settings.
        return false;
    }
    log_msg(LOG_INFO, "Access file %s reloaded.", path);
    return true;
}
