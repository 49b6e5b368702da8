// The sites command through velkd on a loopback connection, and the key
// tools -k and -P.
#include <arpa/inet.h>
#include <netdb.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/validation.h"
#include "support/harness.h"
#include "support/session.h"

using namespace velktest;

namespace {

const char* const SITE_FILE =
    "# sites\n"
    "alpha velkp\n"
    "alpha info velkp 888 - N37.47 W122.15 Main server, Example Town\n"
    "www info http - /velk.cgi S33.5 E151.13 Web front end\n"
    "broken info velkp 888 - S91.00 E1.1 never listed\n"
    "mail info smtp 25 velk-mail N51.30 W0.7 Mail intake\n"
    "beta info VELKP 8880 - N0.0 E180.59 Second\n";

TEST(Sites, ListDependsOnProtocolLevel) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inst.write_file("sites", SITE_FILE);
    inst.set("sitefile", inst.root() + "/sites");
    inst.write_access();

    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    s.read_reply();
    reply r = ask(s, "sites");
    EXPECT_EQ(r.line, "210 OK, site information follows (until terminating `.')\r\n");
    EXPECT_TRUE(r.complete);
    // Levels 1 and 2 list only the velkp sites, without the protocol and address columns. beta
    // shows that VELKP matches too, and degrees are padded to three digits: N37.47 becomes
    // N037.47.
    const std::vector<std::string> short_list = {
        "alpha 888 N037.47 W122.15 Main server, Example Town\r\n",
        "beta 8880 N000.00 E180.59 Second\r\n",
    };
    EXPECT_EQ(r.body, short_list);
    EXPECT_EQ(ask(s, "proto 2").code(), 201);
    EXPECT_EQ(ask(s, "sites").body, short_list);

    EXPECT_EQ(ask(s, "proto 3").code(), 201);
    // The www entry gives its port as -, so the expected number is the system's own for http over
    // tcp. s_port is in network byte order and needs ntohs; 80 is used when the lookup finds
    // nothing.
    const servent* se = getservbyname("http", "tcp");
    int http = se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : 80;
    r = ask(s, "SITES");
    EXPECT_EQ(r.code(), 210);
    // Level 3 adds the other protocols, spelled as in the file. The digits after the dot are
    // padded as a whole number, not as a decimal fraction, so S33.5 comes back as S033.05 and W0.7
    // as W000.07.
    EXPECT_EQ(r.body, (std::vector<std::string>{
                          "alpha velkp 888 - N037.47 W122.15 Main server, Example Town\r\n",
                          "www http " + std::to_string(http) +
                              " /velk.cgi S033.05 E151.13 Web front end\r\n",
                          "mail smtp 25 velk-mail N051.30 W000.07 Mail intake\r\n",
                          "beta VELKP 8880 - N000.00 E180.59 Second\r\n",
                      }));
    EXPECT_EQ(ask(s, "sites all").line, "500 Command syntax error.\r\n");
    quit(s);

    // Three lists were sent, at levels 1, 2 and 3; the refused "sites all" must not add a fourth
    // line to the log.
    int downloads = 0;
    bool coordinate_logged = false;
    for (const std::string& l : read_log(inst)) {
        if (l.find("] Site list downloaded from ") != std::string::npos) downloads++;
        if (l.find("] Malformed coordinate in " + inst.root() + "/sites on line 5.") !=
            std::string::npos)
            coordinate_logged = true;
    }
    EXPECT_EQ(downloads, 3);
    EXPECT_TRUE(coordinate_logged);
}

TEST(Sites, NothingToList) {
    struct ncase {
        const char* what;
        const char* file;  // nullptr: no sitefile setting
    };
    const ncase cases[] = {
        {"no site file", nullptr},
        {"only transmit sites", "alpha velkp\nbeta smtp inbox\n"},
        {"only non-velkp info at level 1", "www info http 80 - N1.1 E1.1 web\n"},
    };
    for (const ncase& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        // A null file leaves the sitefile setting out altogether, and this must get the same 401
        // as a file with nothing to list.
        if (c.file != nullptr) {
            inst.write_file("sites", c.file);
            inst.set("sitefile", inst.root() + "/sites");
            inst.write_access();
        }
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        s.read_reply();
        EXPECT_EQ(ask(s, "sites").line, "401 No site information available.\r\n") << c.what;
        quit(s);
    }
}

TEST(KeyTools, NewKeysAreRandomAndParse) {
    // A set drops duplicates, so two members after two runs mean that the keys differed.
    std::set<std::string> keys;
    for (int i = 0; i < 2; i++) {
        run_result r = run_velkd({"-k"});
        EXPECT_EQ(r.status, 0);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex("New key: ([0-9A-F]{32})\n"))) << r.out;
        EXPECT_NE(key_parse(m[1].str().c_str()), nullptr);
        keys.insert(m[1].str());
    }
    EXPECT_EQ(keys.size(), 2u);
}

TEST(KeyTools, ValidationCalculator) {
    const std::string key = "000102030405060708090A0B0C0D0E0F";
    const std::string prompts = "Input key: Input salt: Input data: ";
    struct ccase {
        std::string input, output;  // output "" = a good "Password: " line follows the prompts
    };
    // Each prompt is printed before its input is read, so the expected text shows how far the tool
    // got: a key of 31 digits stops it after the first prompt, a salt of seven digits after the
    // second. Input that ends early leaves just the prompts.
    const ccase cases[] = {
        {key + "\n0000ABCD\n12345678\n", ""},
        {key + "\r\n0000abcd\r\n12345678\r\n", ""},
        {key.substr(1) + "\n0000ABCD\n12345678\n", "Input key: Illegal key.\n"},
        {key + "\n0000ABC\n12345678\n", "Input key: Input salt: Illegal salt.\n"},
        {key + "\n0000ABCG\n12345678\n", "Input key: Input salt: Illegal salt.\n"},
        {key + "\n0000ABCD\n1234567\n", prompts + "Illegal salt.\n"},
        {"", "Input key: "},
        {key + "\n0000ABCD\n", prompts},
    };
    for (const ccase& c : cases) {
        run_result r = run_velkd({"-P"}, {}, c.input);
        EXPECT_EQ(r.status, 0) << c.input;
        if (!c.output.empty()) {
            EXPECT_EQ(r.out, c.output) << c.input;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m,
                                     std::regex(prompts + "Password: ([0-9A-F]{16})\n")))
            << r.out;
        // Decoding the password with the same salt and key must give back the data typed in; the
        // input with CRLF and a lower-case salt has to pass this too.
        EXPECT_EQ(read_validation_string(m[1].str().c_str(), 0xABCD, key_parse(key.c_str())),
                  0x12345678u);
    }
}

}  // namespace
