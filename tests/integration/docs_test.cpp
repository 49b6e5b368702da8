// The operator documentation and the examples against the program: the man
// pages render without warnings, velkd(8) lists exactly the options the
// command-line parser accepts (with their arguments), velkd-access(5)
// states keys, types and constraints the loader enforces, velkp(7) lists
// exactly the protocol's commands and reply codes, the example sessions of
// velkp(7) and README.md go as shown against the sample database, every
// link in README.md and docs/ resolves, and the example access, site and
// password files load and work with the sample database.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/validation.h"
#include "core/access.h"
#include "core/settings.h"
#include "core/startup.h"
#include "protocol/commands.h"
#include "replication/sites.h"
#include "support/harness.h"
#include "support/unit_env.h"

using namespace velktest;
namespace fs = std::filesystem;

namespace {

std::string src(const std::string& rel) {
    return std::string(source_dir()) + "/" + rel;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The roff lines of one section (".SH NAME" up to the next ".SH").
std::vector<std::string> section(const std::string& page, const std::string& name) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : lines_of(page)) {
        if (l.rfind(".SH ", 0) == 0) {
            in = l.substr(4) == name;
            continue;
        }
        if (in) out.push_back(l);
    }
    return out;
}

// ".TP" items of a section: the line after each .TP, roff escapes for the
// minus sign undone.
std::vector<std::string> tagged_items(const std::vector<std::string>& sec) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < sec.size(); i++) {
        if (sec[i] != ".TP") continue;
        std::string tag = sec[i + 1];
        for (std::size_t p; (p = tag.find("\\-")) != std::string::npos;) tag.replace(p, 2, "-");
        out.push_back(tag);
    }
    return out;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

const char* const kPages[] = {"docs/man/velkd.8", "docs/man/velkd-access.5",
                              "docs/man/velkd-sites.5", "docs/man/velkp.7"};

// A page rendered as man shows it, with lines long enough that no
// paragraph wraps.
std::string render_wide(const char* page) {
    spawn_options o;
    o.env = {{"MANWIDTH", "1000"}, {"LC_ALL", "C.UTF-8"}, {"MAN_DISABLE_SECCOMP", "1"},
             {"MANPAGER", "cat"},  {"PAGER", "cat"}};
    return run_program("/usr/bin/man", {"-l", src(page)}, o).out;
}

// ---- Man pages --------------------------------------------------------------

TEST(ManPages, RenderWithoutWarnings) {
    if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man-db is not installed";
    spawn_options o;
    o.env = {{"MANWIDTH", "80"},
             {"LC_ALL", "C.UTF-8"},
             {"MAN_DISABLE_SECCOMP", "1"},
             {"MANPAGER", "cat"},
             {"PAGER", "cat"}};
    for (const char* page : kPages) {
        SCOPED_TRACE(page);
        run_result r = run_program("/usr/bin/man", {"--warnings=w", "-l", src(page)}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // A page that renders at all has its NAME and SEE ALSO sections.
        EXPECT_NE(r.out.find("NAME"), std::string::npos);
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos);
    }
}

// A sample value the parser accepts for each argument name velkd(8) uses.
const std::map<std::string, std::string> kArgSamples = {
    {"access_file", "/tmp/access"},
    {"check_lev", "default"},
    {"fix_lev", "default"},
    {"rhost", "all"},
    {"velkp_command", "ver"},
    {"proto_lev", "1"},
    {"file", "motd"},
    {"port", "default"},
    {"time", "now"},
};

cmdline_status parse(const std::vector<std::string>& ws) {
    std::vector<const char*> argv = {"velkd"};
    for (const std::string& w : ws) argv.push_back(w.c_str());
    parsed_cmdline pc;
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), false, true, pc);
}

TEST(ManPages, OptionsMatchTheParser) {
    std::string page = read_file(src("docs/man/velkd.8"));
    ASSERT_FALSE(page.empty());
    // ".B -x" or ".BI -x " arg arg"".
    const std::regex item(R"re(^\.BI? -([A-Za-z])(?: "\s*([^"]*)")?$)re");
    std::map<char, std::vector<std::string>> documented;
    for (const std::string& tag : tagged_items(section(page, "OPTIONS"))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(tag, m, item)) << "unexpected option item: " << tag;
        char letter = m[1].str()[0];
        EXPECT_EQ(documented.count(letter), 0u) << "-" << letter << " documented twice";
        documented[letter] = words(m[2].str());
    }
    ASSERT_FALSE(documented.empty());

    // Every documented option is accepted with its documented arguments
    // and refused with one argument missing.
    for (const auto& [letter, args] : documented) {
        SCOPED_TRACE(std::string("-") + letter);
        std::vector<std::string> cmd = {std::string("-") + letter};
        for (const std::string& a : args) {
            auto s = kArgSamples.find(a);
            ASSERT_NE(s, kArgSamples.end()) << "no sample value for argument " << a;
            cmd.push_back(s->second);
        }
        EXPECT_EQ(parse(cmd), cmdline_status::ok);
        if (!args.empty()) {
            cmd.pop_back();
            EXPECT_EQ(parse(cmd), cmdline_status::usage);
        }
    }

    // Every letter the parser accepts (with any plausible arguments) is
    // documented.
    const std::vector<std::vector<std::string>> tries = {{},
                                                         {"default"},
                                                         {"all"},
                                                         {"all", "now"},
                                                         {"default", "default"},
                                                         {"all", "ver", "1"},
                                                         {"all", "motd"}};
    for (char c = 'A'; c <= 'z'; c++) {
        if (!std::isalpha(static_cast<unsigned char>(c)) || documented.count(c) != 0) continue;
        for (const auto& t : tries) {
            std::vector<std::string> cmd = {std::string("-") + c};
            cmd.insert(cmd.end(), t.begin(), t.end());
            EXPECT_EQ(parse(cmd), cmdline_status::usage)
                << "-" << c << " is accepted but not in velkd(8)";
        }
    }
}

// velkd(8) quotes the privilege message within its sentence, word for word
// as velkd prints it, not as a line standing bare between two halves.
TEST(ManPages, PrivilegeMessageIsQuotedInItsSentence) {
    if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man-db is not installed";
    const std::string msg = "Your UID != EUID. Only server mode is permitted.";
    std::string text = render_wide("docs/man/velkd.8");
    std::size_t at = text.find(msg);
    ASSERT_NE(at, std::string::npos) << text;
    std::size_t line = text.rfind('\n', at) + 1;
    std::string before = text.substr(line, at - line);
    std::string after = text.substr(at + msg.size(), text.find('\n', at) - at - msg.size());
    EXPECT_NE(before.find("message \u201c"), std::string::npos) << before;
    EXPECT_EQ(after.rfind("\u201d on standard error", 0), 0u) << after;
}

// ---- The protocol page -------------------------------------------------------

// The command names of velkp(7)'s COMMANDS items ("velk hello", "discid",
// ...), roff fonts and escapes removed.
std::vector<std::string> documented_commands() {
    std::vector<std::string> out;
    for (std::string tag : tagged_items(section(read_file(src("docs/man/velkp.7")), "COMMANDS"))) {
        tag = std::regex_replace(tag, std::regex(R"(^\.BI? |\\f[BIRP]|")"), " ");
        std::vector<std::string> w = words(tag);
        if (w.empty()) continue;
        out.push_back(w[0] == "velk" && w.size() > 1 ? w[0] + " " + w[1] : w[0]);
    }
    return out;
}

TEST(ProtocolPage, ListsEveryCommandOnce) {
    std::multiset<std::string> want, have;
    for (const command_row* r = command_table; r->name != nullptr; r++)
        if (std::string(r->name) != "velk") want.insert(r->name);
    for (const command_row* r = subcommand_table; r->name != nullptr; r++)
        want.insert(std::string("velk ") + r->name);
    for (const std::string& c : documented_commands()) have.insert(c);
    EXPECT_EQ(have, want);
}

// The REPLY CODES section lists exactly the codes the server's replies
// begin with.
TEST(ProtocolPage, ListsEveryReplyCode) {
    std::set<std::string> sent, listed;
    const std::regex code(R"re("([2-5][0-9][0-9]) )re");
    for (const auto& e : fs::recursive_directory_iterator(src("src"))) {
        if (e.path().extension() != ".cpp") continue;
        std::string text = read_file(e.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it)
            sent.insert((*it)[1]);
    }
    for (const std::string& tag :
         tagged_items(section(read_file(src("docs/man/velkp.7")), "REPLY CODES")))
        listed.insert(std::regex_replace(tag, std::regex(R"(^\.B )"), ""));
    EXPECT_GT(sent.size(), 10u);
    EXPECT_EQ(listed, sent);
}

// One line of an example session: 'C' sent by the client, 'S' sent by the
// server ("..." standing for lines left out).
struct session_line {
    char who;
    std::string text;
};

// The "C: " and "S: " lines of a document, in order (leading blanks of a
// Markdown code block ignored).
std::vector<session_line> session_lines(const std::string& text) {
    std::vector<session_line> out;
    for (const std::string& l : lines_of(text)) {
        std::size_t b = l.find_first_not_of(' ');
        if (b == std::string::npos || l.size() < b + 3) continue;
        if ((l[b] == 'C' || l[b] == 'S') && l.compare(b + 1, 2, ": ") == 0)
            out.push_back({l[b], l.substr(b + 3)});
    }
    return out;
}

std::string local_host_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return std::string(buf).substr(0, 64);
}

// Plays a session against the server: sends the client's lines and checks
// each server line in order. "myhost" stands for the server's host name;
// the greeting's time is not compared.
void replay(const std::vector<session_line>& lines, inetd_session& s) {
    bool skipping = false;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const session_line& l = lines[i];
        SCOPED_TRACE(std::string(1, l.who) + ": " + l.text);
        if (l.who == 'C') {
            ASSERT_TRUE(s.send_line(l.text));
            continue;
        }
        if (l.text == "...") {
            skipping = true;
            continue;
        }
        std::string want = std::regex_replace(l.text, std::regex("myhost"), local_host_name());
        const bool greeting = want.find(" VELKP server ") != std::string::npos;
        if (greeting) want = want.substr(0, want.find(" ready at ") + 10);
        for (int n = 0;; n++) {
            ASSERT_LT(n, 1000);
            std::optional<std::string> got = s.read_line();
            ASSERT_TRUE(got.has_value()) << "the server sent no more lines";
            std::string g = got->substr(0, got->find_last_not_of("\r\n") + 1);
            if (greeting) g = g.substr(0, want.size());
            if (g == want) break;
            ASSERT_TRUE(skipping) << "the server sent: " << g;
        }
        skipping = false;
    }
}

// The access-file keys of velkd-access(5) with their types and stated
// constraints, checked against the loader: a value of the stated type is
// accepted, a value that breaks the type or the constraint is refused.
class AccessPage : public workdir_test {};

struct key_doc {
    std::string key, type, constraint;
};

std::vector<key_doc> documented_keys() {
    std::string page = read_file(src("docs/man/velkd-access.5"));
    std::vector<std::string> sec = section(page, "SETTINGS");
    // The keyword table ends where the timer, logging and duplicate
    // subsections begin.
    for (std::size_t i = 0; i < sec.size(); i++)
        if (sec[i].rfind(".SS ", 0) == 0) {
            sec.resize(i);
            break;
        }
    const std::regex item(R"re(^\.BI ([a-z_]+): " ([a-z]+)"$)re");
    const std::regex limit(R"(at (least|most) ([0-9]+))");
    std::vector<key_doc> out;
    for (std::size_t i = 0; i + 2 < sec.size(); i++) {
        std::smatch m;
        if (sec[i] != ".TP" || !std::regex_match(sec[i + 1], m, item)) continue;
        key_doc d{m[1].str(), m[2].str(), ""};
        std::smatch c;
        if (std::regex_search(sec[i + 2], c, limit)) d.constraint = c[0].str();
        if (sec[i + 2].find("any value") != std::string::npos) d.constraint = "any";
        out.push_back(d);
    }
    return out;
}

TEST_F(AccessPage, KeysTypesAndConstraintsHold) {
    std::vector<key_doc> keys = documented_keys();
    // The keyword table has 38 keys; the timers and rule lines are
    // documented in their own sections.
    ASSERT_EQ(keys.size(), 38u);

    // value accepted, value refused, for each type. A string has no value
    // to refuse: the line splitter cuts every word to 128 characters,
    // below the 256 a string may hold.
    const std::map<std::string, std::pair<std::string, std::string>> by_type = {
        {"path", {"/srv/x", "srv/x"}},
        {"integer", {"7", "seven"}},
        {"user", {"default", "no_such_user_velk"}},
        {"group", {"default", "no_such_group_velk"}},
        {"string", {"text", ""}},
        {"mode", {"0640", "1777"}},
        {"bool", {"yes", "2"}},
    };
    auto load = [](const std::string& line) {
        std::string text = "workdir: /w\nvelkdir: /d\n" + line + "\n";
        std::vector<std::string> notes;
        std::string err;
        return load_access_text(text, "/access", &notes, &err);
    };
    for (const key_doc& k : keys) {
        SCOPED_TRACE(k.key);
        auto t = by_type.find(k.type);
        ASSERT_NE(t, by_type.end()) << "unknown type " << k.type;
        EXPECT_TRUE(load(k.key + ": " + t->second.first));
        if (!t->second.second.empty()) {
            EXPECT_FALSE(load(k.key + ": " + t->second.second));
        }
        if (k.type != "integer") continue;
        ASSERT_FALSE(k.constraint.empty()) << "integer without a stated constraint";
        if (k.constraint == "any") {
            EXPECT_TRUE(load(k.key + ": -5"));
        } else {
            long bound = std::stol(k.constraint.substr(k.constraint.rfind(' ') + 1));
            EXPECT_TRUE(load(k.key + ": " + std::to_string(bound)));
            EXPECT_FALSE(load(k.key + ": " + std::to_string(bound - 1)));
        }
    }
    // A key that is not documented is not accepted either.
    EXPECT_FALSE(load("no_such_key: 1"));
}

// ---- Links ------------------------------------------------------------------

TEST(Docs, LinksResolve) {
    std::vector<std::string> files = {"README.md"};
    for (const auto& e : fs::directory_iterator(src("docs")))
        if (e.path().extension() == ".md") files.push_back("docs/" + e.path().filename().string());
    const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
    int links = 0;
    for (const std::string& f : files) {
        std::string text = read_file(src(f));
        std::string dir = fs::path(src(f)).parent_path().string();
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            links++;
            EXPECT_TRUE(fs::exists(dir + "/" + (*it)[1].str()))
                << f << " links to missing " << (*it)[1].str();
        }
    }
    // README.md links into docs/.
    EXPECT_GE(links, 5);
}

// ---- Examples ---------------------------------------------------------------

// The examples copied into a temporary directory the way the install step
// lays them out, with the access file's directory words filled in.
struct example_install {
    std::string root;
    // template: the access file to fill in, relative to the source tree.
    explicit example_install(const std::string& tmpl_file = "examples/access") {
        char tmpl[] = "/tmp/velkd-examples-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root = tmpl;
        fs::create_directories(root + "/var/work");
        fs::create_directories(root + "/var/post");
        fs::create_directories(root + "/var/dup");
        fs::create_directories(root + "/etc");
        fs::copy_file(src("examples/sites"), root + "/etc/sites");
        fs::copy_file(src("examples/passwd"), root + "/etc/passwd");
        // A checkout does not keep the 0600 of the password file.
        chmod((root + "/etc/passwd").c_str(), 0600);
        std::string text = read_file(src(tmpl_file));
        // The demo template's work directory is the one directory velkd writes.
        const std::string work =
            tmpl_file == "examples/access" ? root + "/var" : root + "/var/work";
        for (auto [word, value] : std::vector<std::pair<std::string, std::string>>{
                 {"@WORK@", work}, {"@DB@", src("examples/demo/db")}, {"@ETC@", root + "/etc"}})
            for (std::size_t p; (p = text.find(word)) != std::string::npos;)
                text.replace(p, word.size(), value);
        std::ofstream(root + "/access") << text;
    }
    ~example_install() {
        if (!root.empty()) fs::remove_all(root);
    }
    std::string access() const { return root + "/access"; }
};

// The example sessions of velkp(7) and README.md, played against the demo's
// access file and the sample database (with its hash file built first).
TEST(Examples, SessionsGoAsShown) {
    std::string page;
    for (const std::string& l : section(read_file(src("docs/man/velkp.7")), "EXAMPLE"))
        page += l + "\n";
    const struct {
        const char* doc;
        std::vector<session_line> lines;
    } docs[] = {
        {"velkp(7)", session_lines(page)},
        {"README.md", session_lines(read_file(src("README.md")))},
    };
    for (const auto& d : docs) {
        SCOPED_TRACE(d.doc);
        ASSERT_GT(d.lines.size(), 20u);
        EXPECT_EQ(d.lines.back().text.rfind("230 ", 0), 0u);  // it ends with quit
        example_install ex("examples/demo/access.in");
        ASSERT_FALSE(ex.root.empty());
        run_result f = run_velkd({"-a", ex.access(), "-f"});
        ASSERT_EQ(f.status, 0) << f.err;
        inetd_session s(velkd_binary(), {"-a", ex.access()});
        ASSERT_TRUE(s.started());
        replay(d.lines, s);
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

// The example access file and the demo's template, each filled in: both
// serve the sample database and publish the example site file's servers.
TEST(Examples, AccessFilesServeTheSampleDatabase) {
    for (const char* tmpl : {"examples/access", "examples/demo/access.in"}) {
        SCOPED_TRACE(tmpl);
        example_install ex(tmpl);
        ASSERT_FALSE(ex.root.empty());
        EXPECT_EQ(read_file(ex.access()).find('@'), std::string::npos);

        inetd_session s(velkd_binary(), {"-a", ex.access()});
        ASSERT_TRUE(s.started());
        velktest::reply greet = s.read_reply();
        EXPECT_EQ(greet.code(), 200) << greet.line;
        ASSERT_TRUE(s.send_line("velk hello me here demo 1.0"));
        EXPECT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("velk lscat"));
        velktest::reply cats = s.read_reply();
        EXPECT_EQ(cats.code(), 210);
        std::size_t ncats = 0;
        for (const auto& e : fs::directory_iterator(src("examples/demo/db")))
            ncats += e.is_directory() ? 1 : 0;
        EXPECT_EQ(cats.body.size(), ncats);
        EXPECT_GT(ncats, 0u);
        // The site file's info records, in the level 3 form.
        ASSERT_TRUE(s.send_line("proto 3"));
        EXPECT_EQ(s.read_reply().code(), 201);
        ASSERT_TRUE(s.send_line("sites"));
        velktest::reply sites = s.read_reply();
        ASSERT_EQ(sites.code(), 210) << sites.line;
        ASSERT_EQ(sites.body.size(), 2u);
        EXPECT_EQ(sites.body[0],
                  "localhost velkp 8880 - N037.47 W122.15 velkd demo server (sample database)\r\n");
        EXPECT_EQ(sites.body[1].rfind("localhost http 8080 /velk.cgi N037.47 W122.15 ", 0), 0u);
        ASSERT_TRUE(s.send_line("quit"));
        EXPECT_EQ(s.read_reply().code(), 230);
        EXPECT_EQ(s.wait_exit(), 0);

        // The log holds no complaint about the example files.
        std::string log = read_file(ex.root + "/var/work/server/log");
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.find("rror"), std::string::npos) << log;
    }
}

class ExampleFiles : public workdir_test {};

TEST_F(ExampleFiles, SiteAndPasswordFilesLoad) {
    example_install ex;
    ASSERT_FALSE(ex.root.empty());
    cfg_mut().sitefile = ex.root + "/etc/sites";
    cfg_mut().pwdfile = ex.root + "/etc/passwd";

    // Replication partners: both refuse transmissions; the velkp one
    // validates with a label the password file holds.
    std::vector<site_record> xmit;
    site_rewind();
    while (const site_record* r = site_next(site_scan::transmit)) xmit.push_back(*r);
    ASSERT_EQ(xmit.size(), 2u);
    EXPECT_EQ(xmit[0].kind, SITE_KIND_VELKP);
    EXPECT_EQ(xmit[0].flags, SITE_NOXMIT | SITE_VALIDATE);
    EXPECT_EQ(xmit[1].kind, SITE_KIND_SMTP);
    EXPECT_NE(xmit[1].flags & SITE_NOXMIT, 0u);

    int info = 0;
    site_rewind();
    while (site_next(site_scan::info) != nullptr) info++;
    EXPECT_EQ(info, 2);

    ASSERT_EQ(group_load("partners"), 1);
    ASSERT_NE(group_loaded(), nullptr);
    EXPECT_EQ(group_loaded()->members.size(), 2u);
    group_free();
    site_close();

    std::optional<tea_key> key = password_lookup(xmit[0].pw_label);
    ASSERT_TRUE(key.has_value());
    // The key as written in the file (a freshly generated one: 32
    // upper-case hexadecimal digits, as velkd -k prints them).
    std::smatch m;
    std::string text = read_file(src("examples/passwd"));
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nexample: ([0-9A-F]{32})\n)")));
    const tea_key* want = key_parse(m[1].str().c_str());
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(std::memcmp(&*key, want, sizeof(tea_key)), 0);
    EXPECT_NE(text.find("EXAMPLE"), std::string::npos);

    // Every password label the example host rules name has a key.
    int labels = 0;
    for (const std::string& l : lines_of(read_file(src("examples/access")))) {
        std::vector<std::string> w = words(l);
        if (w.size() != 9 || w[0] != "host_perms:" || w[8] == "nopasswd") continue;
        labels++;
        EXPECT_TRUE(password_lookup(w[8].c_str()).has_value()) << l;
    }
    EXPECT_GE(labels, 1);

    for (const std::string& l : log_messages()) EXPECT_EQ(l.find("rror"), std::string::npos) << l;
}

}  // namespace
