// velkp client operations over the remote connection.

#include "net/client.h"

#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "codec/validation.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/parse.h"
#include "core/process.h"
#include "db/entry.h"
#include "log/log.h"
#include "net/listener.h"
#include "net/remote.h"

namespace {

constexpr std::uint32_t OPEN_FLAGS = LOG_ERRORS | LOG_NET_ERR;
constexpr std::uint32_t XMIT_FLAGS = LOG_ERRORS | LOG_XMIT_ERR;

const char* server_name() { return remote().server_name; }

// The peer refused what was sent (this entry or file) and goes on with the
// next command: a reply line beginning with "501".
bool refused(const char* reply) { return std::strncmp(reply, "501", 3) == 0; }

// A copy of a received line without its line end, for messages.
struct shown_line {
    char text[REMOTE_BUF_SIZE];
    explicit shown_line(const char* line) {
        bounded_format(text, sizeof text, "%s", line);
        strip_eol(text);
    }
};

// Longest command text that still fits a line with its line feed.
constexpr std::size_t COMMAND_MAX = REMOTE_BUF_SIZE - 2;

// Sends a command line composed into a 256-byte buffer. A line that would
// be cut (and so lose its line feed) is not sent: the result is false with
// errno E2BIG.
bool send_cmd(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool send_cmd(const char* fmt, ...) {
    char line[REMOTE_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    std::size_t n = bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n == 0 || line[n - 1] != '\n') {
        errno = E2BIG;
        return false;
    }
    return remote_send(line, 0, true);
}

// Prints body lines up to the terminating line: the stuffing dot removed,
// the line end replaced by "\n". False when a line cannot be read.
bool print_body() {
    char line[REMOTE_BUF_SIZE];
    bool line_start = true;
    for (;;) {
        if (!remote_read_line(line, sizeof line, false)) {
            std::fflush(stdout);
            return false;
        }
        if (line_start && is_end_line(line)) break;
        char* text = line;
        if (line_start && text[0] == '.' && text[1] == '.') text++;
        // A line longer than the buffer arrives in pieces; only the last one
        // carries the line end.
        line_start = std::strchr(text, '\n') != nullptr;
        strip_eol(text);
        std::fputs(text, stdout);
        if (line_start) std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return true;
}

// "salt=" followed by eight hexadecimal digits, anywhere in the line.
bool find_challenge(const char* line, std::uint32_t* challenge) {
    const char* p = std::strstr(line, "salt=");
    if (p == nullptr) return false;
    return parse_hex_fixed(p + 5, 8, *challenge);
}

// Validation with the key shared with the site; the connection is open and
// the hello accepted.
bool validate_site(const remote_site& site, key_lookup_fn lookup) {
    std::optional<tea_key> key = lookup != nullptr ? lookup(site.pw_label) : std::nullopt;
    if (!key) {
        log_msg(OPEN_FLAGS, "No password label \"%s\" found for site: %s", site.pw_label,
                site.name);
        return false;
    }
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    if (!remote_send("validate\n", 0, true) || !remote_read_reply(buf, sizeof buf, 320, reason)) {
        log_msg(OPEN_FLAGS, "Failed to perform validation with server: %s", site.name);
        return false;
    }
    std::uint32_t challenge = 0;
    if (!find_challenge(buf, &challenge)) {
        log_msg(OPEN_FLAGS, "Malformed validation response from %s server: %s", site.name,
                shown_line(buf).text);
        remote_send("\n", 0, true);  // ends the server's wait for the string
        return false;
    }
    // The answer is sent without echo: it stays out of the log.
    char answer[VALIDATION_STRING_LEN + 2];
    bounded_format(answer, sizeof answer, "%s\n",
                   make_validation_string(validation_constant(), challenge, &*key));
    if (!remote_send(answer, 0, false) || !remote_read_reply(buf, sizeof buf, 200, reason)) {
        log_msg(OPEN_FLAGS, "Failed to perform validation with server: %s", site.name);
        return false;
    }
    return true;
}

}  // namespace

bool server_open(const remote_site& site, key_lookup_fn lookup) {
    if (proc().verbose) log_msg(LOG_INFO, "Opening server: %s", site.name);

    char reason[REMOTE_REASON_SIZE];
    if (!remote_open(site.name, SERVICE_VELKP, site.port, reason)) {
        log_msg(OPEN_FLAGS, "Failed to open %s server: %s.", site.name, reason);
        return false;
    }
    char buf[REMOTE_BUF_SIZE];
    if (!remote_read_line(buf, sizeof buf, true)) {
        log_msg(OPEN_FLAGS, "Failed to init %s server: connection closed.", site.name);
        remote_close();
        return false;
    }
    if (buf[0] != '2') {
        log_msg(OPEN_FLAGS, "Failed to init %s server: unexpected server response: %s.",
                site.name, shown_line(buf).text);
        remote_close();
        return false;
    }
    const process_state& p = proc();
    if (!send_cmd("velk hello %s %s velkd %sPL%d\n", p.local_user.c_str(), p.local_host.c_str(),
                  VELKD_VERSION, VELKD_PATCHLEVEL)) {
        log_msg(OPEN_FLAGS, "Failed to handshake with %s server (%d).", site.name, errno);
        remote_close();
        return false;
    }
    if (!remote_read_reply(buf, sizeof buf, 200, reason)) {
        log_msg(OPEN_FLAGS, "Failed to open %s server: %s", site.name, reason);
        remote_close();
        return false;
    }
    bounded_format(remote().server_name, sizeof remote().server_name, "%s", site.name);

    if (!site.validate) return true;
    if (!validate_site(site, lookup)) {
        remote_close();
        return false;
    }
    return true;
}

bool server_command(const char* command, int level) {
    // A command the peer would not get whole is refused before anything is
    // sent.
    if (std::strlen(command) > COMMAND_MAX) {
        log_msg(OPEN_FLAGS, "Command for %s server longer than %zu characters: \"%.40s...\"",
                server_name(), COMMAND_MAX, command);
        return false;
    }
    if (!send_cmd("proto %d\n", level)) {
        log_msg(OPEN_FLAGS, "Failed to set protocol level (%d) on %s server (%d)", level,
                server_name(), errno);
        return false;
    }
    char buf[REMOTE_BUF_SIZE];
    char word[4] = "";
    if (!remote_read_line(buf, sizeof buf, true)) buf[0] = '\0';
    if (std::sscanf(buf, "%3s", word) != 1 ||
        (std::strcmp(word, "201") != 0 && std::strcmp(word, "502") != 0)) {
        log_msg(OPEN_FLAGS, "Failed to set protocol level (%d) on %s server: %s", level,
                server_name(), shown_line(buf).text);
        return false;
    }
    if (!send_cmd("%s\n", command)) {
        log_msg(OPEN_FLAGS, "Failed to send command \"%s\" to %s server (%d)", command,
                server_name(), errno);
        return false;
    }
    if (!remote_read_line(buf, sizeof buf, true)) buf[0] = '\0';
    char code[REMOTE_BUF_SIZE] = "";
    if (std::sscanf(buf, "%255s", code) != 1 || code[0] != '2') {
        log_msg(OPEN_FLAGS, "Unexpected response from server %s for command \"%s\": %s",
                server_name(), command, shown_line(buf).text);
        return false;
    }
    if (code[1] == '0') {
        const char* rest = buf;
        while (*rest == ' ' || *rest == '\t') rest++;
        while (*rest != '\0' && *rest != ' ' && *rest != '\t' && *rest != '\r' && *rest != '\n')
            rest++;
        while (*rest == ' ' || *rest == '\t') rest++;
        std::fputs(shown_line(rest).text, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return true;
    }
    if (code[1] == '1') return print_body();
    log_msg(OPEN_FLAGS, "Failed to send command \"%s\" to %s server: %s (%d)", command,
            server_name(), code, errno);
    return false;
}

bool server_log_stats() {
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    if (!remote_send("log -l 200 day\n", 0, true)) {
        log_msg(OPEN_FLAGS, "Failed to send log command to %s server (%d)", server_name(), errno);
        return false;
    }
    if (!remote_read_reply(buf, sizeof buf, 210, reason)) {
        // A server that does not know the line limit gets the plain form.
        if (!remote_send("log day\n", 0, true)) {
            log_msg(OPEN_FLAGS, "Failed to send log command to %s server (%d)", server_name(),
                    errno);
            return false;
        }
        if (!remote_read_reply(buf, sizeof buf, 210, reason)) {
            log_msg(OPEN_FLAGS, "Failed to get log stats from %s server: %s", server_name(),
                    reason);
            return false;
        }
    }
    if (!print_body()) {
        log_msg(OPEN_FLAGS, "Failed to get log stats from %s server: connection closed (%d)",
                server_name(), errno);
        return false;
    }
    return true;
}

write_result server_write_entry(const db_entry& entry, const char* category,
                                std::uint32_t disc_id) {
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    if (!send_cmd("velk write %s %08x\n", category, disc_id)) {
        log_msg(XMIT_FLAGS, "Failed to send write command to %s server (%d).", server_name(),
                errno);
        return write_result::failed;
    }
    if (!remote_read_reply(buf, sizeof buf, 320, reason)) {
        log_msg(XMIT_FLAGS, "Failed to send write command to %s server: %s.", server_name(),
                reason);
        // A peer that refuses the command itself ("501 Invalid category")
        // refuses this entry only; it waits for the next command.
        return refused(buf) ? write_result::refused : write_result::failed;
    }
    std::FILE* stream = remote().stream;
    if (stream == nullptr || !db_write_entry(stream, entry, entry_form::file) ||
        !remote_send(".\n", 0, false)) {
        log_msg(XMIT_FLAGS, "Failed to write DB entry to %s server (%d).", server_name(), errno);
        return write_result::failed;
    }
    if (!remote_read_reply(buf, sizeof buf, 200, reason)) {
        log_msg(XMIT_FLAGS, "Failed to write DB entry to %s server: %s.", server_name(), reason);
        return refused(buf) ? write_result::refused : write_result::failed;
    }
    return write_result::stored;
}

bool server_put_file(std::FILE* file, const char* name) {
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    if (!send_cmd("put %s\n", name)) {
        log_msg(XMIT_FLAGS, "Failed to send put command to %s server (%d).", server_name(),
                errno);
        return false;
    }
    if (!remote_read_reply(buf, sizeof buf, 320, reason)) {
        log_msg(XMIT_FLAGS, "Failed to send put command to %s server: %s", server_name(), reason);
        return false;
    }
    std::FILE* stream = remote().stream;
    if (stream == nullptr || !send_file_dotted(file, stream) || std::fflush(stream) != 0 ||
        !remote_send(".\n", 0, false)) {
        log_msg(XMIT_FLAGS, "Failed to write %s to %s server (%d).", name, server_name(), errno);
        return false;
    }
    if (!remote_read_reply(buf, sizeof buf, 200, reason)) {
        // A refused put cannot be told apart from a peer that ran the rest
        // of the data as commands: the connection is not used again.
        log_msg(XMIT_FLAGS, "Failed to write %s to %s server: %s.", name, server_name(), reason);
        return false;
    }
    return true;
}

bool server_update() {
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    if (!remote_send("update\n", 0, true)) {
        log_msg(XMIT_FLAGS, "Failed to initiate update on %s server (%d).", server_name(), errno);
        return false;
    }
    if (!remote_read_reply(buf, sizeof buf, 200, reason)) {
        // A remote that does not let us start its update is not an error here.
        std::uint32_t flags = std::strncmp(buf, "401", 3) == 0 ? LOG_INFO : XMIT_FLAGS;
        log_msg(flags, "Failed to initiate update on %s server: %s.", server_name(), reason);
        return false;
    }
    return true;
}

void server_quit() {
    remote_send("quit\n", 0, true);
    remote_close();
}
