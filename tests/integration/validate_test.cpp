// The validate command through velkd on a loopback connection: a client that
// answers the challenge with the key it shares with the server, and the ways
// an answer fails.
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/validation.h"
#include "support/harness.h"
#include "support/session.h"

using namespace velktest;

namespace {

// Plays the client side of a challenge and response login and checks when the server grants
// access. validating_site sets up an installation whose hosts need a key, challenge_of() asks for
// a challenge and extracts its number, and answer_for() computes the reply from that number and
// the key. An answer belongs to one challenge, so a session asks anew before each try. Whether
// access was granted shows in the reply to a get: 401 while refused, 402 once the lookup is
// reached.
const char* const KEY = "0123456789ABCDEF00112233445566FF";
const char* const OTHER_KEY = "FFEEDDCCBBAA99887766554433221100";

// An installation whose hosts must validate with the key under `label`.
struct validating_site {
    std::unique_ptr<temp_install> inst;
    std::string pwd_path;

    // The defaults give a setup that works: the label in the rule has a line in the password file,
    // and the file is private to its owner. A failing case changes one argument.
    explicit validating_site(const std::string& rule_label = "alpha",
                             const std::string& pw_text = std::string("alpha: ") + KEY + "\n",
                             mode_t mode = 0600) {
        install_options o;
        // The last word of the rule is the label to look up; the rules that ask for no validation
        // have nopasswd in that place.
        o.rules = std::vector<std::string>{"host_perms: - default connect post update get put " +
                                           rule_label};
        inst = std::make_unique<temp_install>(o);
        pwd_path = inst->root() + "/passwords";
        inst->write_file(pwd_path, pw_text);
        ::chmod(pwd_path.c_str(), mode);
        // The mode is set explicitly beforehand, so the umask has no say in it, and the access
        // file is written last so that it includes this setting.
        inst->set("pwdfile", pwd_path);
        inst->write_access();
    }
};

// Sends validate and returns the challenge of the 320 reply, or -1.
long long challenge_of(inetd_session& s) {
    // The whole line must match, including the eight upper-case digits and the line end. A 32-bit
    // challenge goes up to FFFFFFFF = 4294967295, which fits in long long and leaves -1 free to
    // mean failure. Callers check for it before computing an answer.
    s.send_line("validate");
    reply r = s.read_reply();
    static const std::regex form(
        "320 OK, input validation string, salt=([0-9A-F]{8}) \\(terminate with newline\\)\r\n");
    std::smatch m;
    if (!std::regex_match(r.line, m, form)) {
        ADD_FAILURE() << "not a challenge: " << r.line;
        return -1;
    }
    return std::stoll(m[1].str(), nullptr, 16);
}

std::string answer_for(long long challenge, const char* key_text) {
    // Uses the project's own codec, so these tests show that client and server agree, not that the
    // computation matches an outside reference.
    const tea_key* key = key_parse(key_text);
    return make_validation_string(validation_constant(), static_cast<std::uint32_t>(challenge),
                                  key);
}

// Looks for the text right after the "] " in a log line, and ignores what follows, such as the
// host after "from ".
bool log_has_prefix(const temp_install& inst, const std::string& prefix) {
    for (const std::string& l : read_log(inst))
        if (l.find("] " + prefix) != std::string::npos) return true;
    return false;
}

TEST(Validate, SharedKeyAnswerIsAccepted) {
    // The second pass sends the same kind of answer in lower case, which must be accepted as well.
    for (bool lower : {false, true}) {
        validating_site site;
        ASSERT_TRUE(site.inst->ok());
        inetd_session s(*site.inst);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.read_reply().code(), 201);  // must validate first

        s.send_line("get nosuch");
        // Refused before the file is looked up; the same command gives 402 after validation.
        EXPECT_EQ(s.read_reply().line, "401 Permission denied.\r\n");

        long long c = challenge_of(s);
        ASSERT_GE(c, 0);
        std::string answer = answer_for(c, KEY);
        if (lower)
            for (char& ch : answer) ch = static_cast<char>(std::tolower(ch));
        s.send_line(answer);
        EXPECT_EQ(s.read_reply().line, "200 Validation successful.\r\n");

        // Accepted now: gets are allowed and validation is not asked again.
        s.send_line("get nosuch");
        EXPECT_EQ(s.read_reply().line, "402 File not found.\r\n");
        s.send_line("validate");
        EXPECT_EQ(s.read_reply().line, "503 Validation not required.\r\n");
        quit(s);

        EXPECT_TRUE(log_has_prefix(*site.inst, "User validation successful from "));
        std::string log = read_file(site.inst->log_path());
        // Neither the shared key nor the answer, in the case it was sent, may be written to the
        // log.
        EXPECT_EQ(log.find(KEY), std::string::npos);
        EXPECT_EQ(log.find(answer), std::string::npos);
    }
}

TEST(Validate, NotRequiredAndSyntax) {
    temp_install inst;  // nopasswd rules
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.read_reply().code(), 200);
    s.send_line("validate");
    EXPECT_EQ(s.read_reply().line, "503 Validation not required.\r\n");
    s.send_line("validate now");
    // The extra word is reported even though validation is not required, so the syntax check comes
    // first.
    EXPECT_EQ(s.read_reply().line, "500 Command syntax error.\r\n");
    quit(s);
}

TEST(Validate, EndOfInputWhileWaitingForTheAnswer) {
    validating_site site;
    inetd_session s(*site.inst);
    ASSERT_TRUE(s.started());
    s.read_reply();
    ASSERT_GE(challenge_of(s), 0);
    // Closes only the sending side, so the server meets end of input where it expects the answer,
    // while its output can still be read. It must then exit with status 1.
    s.shutdown_write();
    s.read_all(3000);
    EXPECT_EQ(s.wait_exit(), 1);
}

TEST(Validate, FailedAnswers) {
    // Every failing case runs at once, so the one-second delays overlap.
    struct fcase {
        const char* what;
        std::unique_ptr<validating_site> site;
        std::vector<std::string> answers;  // answers given before the last one
        bool last_is_correct;              // else: answer for another challenge
        std::string log_note;              // a further expected log line prefix
    };
    // The first two cases end with the right answer to a fresh challenge and must still fail: one
    // answer of the wrong length spoils the session. In the label case the rule says beta while
    // the file lists only alpha. In the last case the server holds the other key and the client
    // uses KEY.
    std::vector<fcase> cases;
    cases.push_back({"15 characters, then the right answer", std::make_unique<validating_site>(),
                     {"0123456789ABCDE"}, true, ""});
    cases.push_back({"17 characters, then the right answer", std::make_unique<validating_site>(),
                     {"0123456789ABCDEF0"}, true, ""});
    cases.push_back({"answer for another challenge", std::make_unique<validating_site>(), {},
                     false, ""});
    cases.push_back({"label not in the password file", std::make_unique<validating_site>("beta"),
                     {}, true, ""});
    cases.push_back({"group-readable password file",
                     std::make_unique<validating_site>("alpha",
                                                       std::string("alpha: ") + KEY + "\n", 0640),
                     {}, true, "Insecure permissions (0640) on password file: "});
    cases.push_back({"key of the wrong site",
                     std::make_unique<validating_site>(
                         "alpha", std::string("alpha: ") + OTHER_KEY + "\n"),
                     {}, true, ""});

    // Declared after the cases, so the sessions are destroyed before the installations they run
    // on.
    std::vector<std::unique_ptr<inetd_session>> sessions;
    std::vector<long long> sent_at;
    for (fcase& c : cases) {
        auto s = std::make_unique<inetd_session>(*c.site->inst);
        ASSERT_TRUE(s->started()) << c.what;
        EXPECT_EQ(s->read_reply().code(), 201) << c.what;
        for (const std::string& a : c.answers) {
            ASSERT_GE(challenge_of(*s), 0);
            s->send_line(a);
            EXPECT_EQ(s->read_reply().line, "501 Incorrect validation string length.\r\n")
                << c.what;
        }
        long long ch = challenge_of(*s);
        ASSERT_GE(ch, 0);
        // Adding one gives a well-formed answer to a challenge that was not issued. The mask wraps
        // FFFFFFFF to 0, keeping the value within 32 bits.
        s->send_line(answer_for(c.last_is_correct ? ch : (ch + 1) & 0xFFFFFFFF, KEY));
        // Recorded per session right after sending, so each delay is measured from its own answer
        // however late its reply is read.
        sent_at.push_back(now_ms());
        sessions.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(sessions[i]->read_reply(4000).line, "502 Invalid validation string.\r\n")
            << cases[i].what;
        // The bound is a little under the one-second delay because the clock is read only after
        // the answer has gone out.
        EXPECT_GE(now_ms() - sent_at[i], 900) << cases[i].what;
        // Still rejected: gets stay refused.
        sessions[i]->send_line("get nosuch");
        EXPECT_EQ(sessions[i]->read_reply().line, "401 Permission denied.\r\n") << cases[i].what;
        quit(*sessions[i]);
        const temp_install& inst = *cases[i].site->inst;
        EXPECT_TRUE(log_has_prefix(inst, "User validation failed from ")) << cases[i].what;
        // Only the case with the 0640 password file expects a further line that gives the reason.
        if (!cases[i].log_note.empty()) {
            EXPECT_TRUE(log_has_prefix(inst, cases[i].log_note)) << cases[i].what;
        }
        EXPECT_EQ(read_file(inst.log_path()).find(KEY), std::string::npos);
    }
}

}  // namespace
