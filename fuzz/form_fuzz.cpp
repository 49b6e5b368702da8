// Fuzzes the form parsing of run_form_command.
//
// Odd first byte: the rest is raw form text, parsed from an exact-size heap
// copy (so a sanitizer catches any overrun), and the result must hang
// together: a level exactly when the proto value was valid, the word counts
// the status promises, words inside their record, a reply for every failure.
// Even first byte: the rest is three values separated by zero bytes, encoded
// into a form as a browser would; legal values must come back decoded as
// they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/escape.h"
#include "core/conn.h"
#include "frontends/cgi.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_record(const arg_record& a) {
    check(a.nwords >= 0 && a.nwords <= MAX_WORDS + 1);
    check(((a.errors & ARG_ERR_TOO_MANY) != 0) == (a.nwords > MAX_WORDS));
    for (int i = 0; i < a.nwords; i++) {
        check(a.words[i] >= a.line && a.words[i] < a.line + sizeof a.line);
        // Words are cut to length unless the split stopped at too many words.
        if ((a.errors & ARG_ERR_TOO_MANY) == 0) check(std::strlen(a.words[i]) <= MAX_WORD_LEN);
        check(is_legal_input(a.words[i]));
    }
}

form_status parse_copy(const std::string& form, form_request& req) {
    std::unique_ptr<char[]> buf(new char[form.size() + 1]);
    std::memcpy(buf.get(), form.c_str(), form.size() + 1);
    return parse_form(buf.get(), req);
}

void check_result(form_status st, const form_request& req) {
    bool split = st == form_status::ok || st == form_status::hello_count ||
                 st == form_status::empty_command;
    check(req.level_read == split);
    if (req.level_read) check(req.level >= 1 && req.level <= 4);
    if (st == form_status::bad_prefix) check(req.bad_field >= 0 && req.bad_field < FORM_FIELDS);
    if (split) {
        check_record(req.fields[FORM_CMD]);
        check_record(req.fields[FORM_HELLO]);
        check(is_legal_input(req.command.c_str()));
    }
    if (st == form_status::ok) {
        check(req.fields[FORM_HELLO].nwords == 4);
        check(req.fields[FORM_CMD].nwords > 0);
    }
    std::string text = form_error_reply(st, req);
    check(text.empty() == (st == form_status::ok));
    if (!text.empty()) {
        check(text[0] == '5' && text.size() > 6);
        check(text.compare(text.size() - 2, 2, "\r\n") == 0);
    }
}

// Form encoding as a browser does it: escapes, then "+" for spaces.
std::string encode(const std::string& value) {
    std::string enc;
    check(url_encode(value.c_str(), &enc));
    for (char& c : enc)
        if (c == ' ') c = '+';
    return enc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto req = std::make_unique<form_request>();

    if ((data[0] & 1) != 0) {
        std::string form = rest.c_str();  // the text ends at its first zero byte
        check_result(parse_copy(form, *req), *req);
        return 0;
    }

    std::string parts[FORM_FIELDS];
    std::size_t pos = 0;
    for (int i = 0; i < FORM_FIELDS; i++) {
        std::size_t end = i + 1 < FORM_FIELDS ? rest.find('\0', pos) : std::string::npos;
        if (end == std::string::npos) end = rest.size();
        if (pos < rest.size()) parts[i] = std::string(rest, pos, end - pos).c_str();
        pos = end + 1;
    }
    std::string form = std::string(form_prefixes[0]) + encode(parts[0]) + "&" + form_prefixes[1] +
                       encode(parts[1]) + "&" + form_prefixes[2] + encode(parts[2]);
    form_status st = parse_copy(form, *req);
    check_result(st, *req);

    // The whole-form split removes backslashes, so such values change.
    bool plain = form.size() <= FORM_MAX_LEN;
    for (const std::string& p : parts)
        plain = plain && is_legal_input(p.c_str()) && p.find('\\') == std::string::npos;
    if (plain) {
        check(st != form_status::arg_count && st != form_status::bad_prefix &&
              st != form_status::illegal_char);
        if (req->level_read) check(req->command == parts[0]);
    }
    return 0;
}
