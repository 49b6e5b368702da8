// Mail signed with a shared key, as a partner site sends it, handed to the
// receiving site's "velkd -m": the checksum header alone is a CRC, which an
// outsider who captured one signed mail can carry over to a forged one; the
// MAC header beside it is what the receiver must insist on.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/crc.h"
#include "codec/mail_mac.h"
#include "codec/validation.h"
#include "support/harness.h"

using namespace velktest;

namespace {

const std::string SENDER = "admin@alpha.test";
const char* const KEY_TEXT = "294067F600A0B5A7D53AF66A3CA13896";

std::uint32_t crc_of(const std::string& s) {
    std::uint32_t crc = 0;
    std::size_t len = s.size();
    cksum_crc(crc_mode::buffer, s.data(), &crc, &len);
    return crc;
}

// The message checksum the receiver computes.
std::uint32_t mail_sum(const std::string& body, const std::string& subject) {
    return crc_of(body) ^ crc_of(SENDER) ^ crc_of(subject);
}

std::string mac_of(const std::string& body, const std::string& subject, const tea_key& key) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return "";
    std::fwrite(body.data(), 1, body.size(), f);
    char mac[MAIL_MAC_LEN + 1] = {};
    bool ok = mail_mac(mac, f, SENDER.c_str(), subject.c_str(), &key);
    std::fclose(f);
    return ok ? mac : "";
}

// A 7-bit message with the site headers as the sending site writes them.
std::string signed_mail(const std::string& subject, const std::string& body,
                        const std::string& crc, const std::string& mac) {
    std::string m = "Return-Path: " + SENDER + "\nFrom: " + SENDER + "\nX-Velkd-From: " + SENDER +
                    "\nTo: velk@beta.test\nSubject: " + subject +
                    "\nMime-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
                    "Content-Transfer-Encoding: 7bit\nX-Velkd-CRC: " + crc + "\n";
    if (!mac.empty()) m += "X-Velkd-MAC: " + mac + "\n";
    return m + "\n" + body;
}

// The forger's step: fills the eight '@' characters of the body so that its
// checksum under the new subject equals target. For a fixed length the CRC
// is linear in the message bits, so the low five bits of those characters
// (keeping them printable, '@' to '_') are solved for by elimination over
// GF(2). Empty when the system has no solution.
std::string forge_crc(std::string body, const std::string& subject, std::uint32_t target) {
    std::size_t at = body.find("@@@@@@@@");
    if (at == std::string::npos) return "";
    struct column {
        std::uint32_t delta;
        std::uint64_t bits;  // which unknowns make up this combination
    };
    std::vector<column> cols;
    std::uint32_t base = mail_sum(body, subject);
    for (int i = 0; i < 40; i++) {
        std::string b = body;
        b[at + i / 5] = static_cast<char>(b[at + i / 5] ^ (1 << (i % 5)));
        cols.push_back({mail_sum(b, subject) ^ base, std::uint64_t{1} << i});
    }
    std::uint32_t want = base ^ target;
    std::uint64_t chosen = 0;
    for (int bit = 31; bit >= 0; bit--) {
        std::uint32_t m = 1u << bit;
        std::size_t pivot = cols.size();
        for (std::size_t j = 0; j < cols.size(); j++)
            if (cols[j].delta & m) {
                pivot = j;
                break;
            }
        if (pivot == cols.size()) continue;
        column p = cols[pivot];
        cols.erase(cols.begin() + static_cast<long>(pivot));
        for (column& c : cols)
            if (c.delta & m) {
                c.delta ^= p.delta;
                c.bits ^= p.bits;
            }
        if (want & m) {
            want ^= p.delta;
            chosen ^= p.bits;
        }
    }
    if (want != 0) return "";
    for (int i = 0; i < 40; i++)
        if (chosen >> i & 1) body[at + i / 5] = static_cast<char>(body[at + i / 5] ^ (1 << (i % 5)));
    return body;
}

// A receiving site whose mail rule for every sender requires the key stored
// under "alpha"; replies go to a relay address where nothing listens, so a
// refusal ends in "Unable to process email" on standard error.
struct receiving_site {
    temp_install inst;
    explicit receiving_site(const std::string& crc_only)
        : inst([] {
              install_options o;
              o.rules = std::vector<std::string>{
                  "host_perms: ceh default connect post update get put nopasswd",
                  "host_perms: s default connect post update get put alpha"};
              o.settings = {{"smtphost", "127.250.0.1"}, {"admin_email", "velk@beta.test"}};
              return o;
          }()) {
        inst.set("pwdfile", inst.root() + "/passwords");
        if (!crc_only.empty()) inst.set("mail_crc_only", crc_only);
        ok = inst.write_access() &&
             inst.write_file("passwords", std::string("alpha: ") + KEY_TEXT + "\n") &&
             chmod((inst.root() + "/passwords").c_str(), 0600) == 0;
    }
    bool ok = false;
};

TEST(SignedMail, ForgeryFromACapturedMailIsRefused) {
    const tea_key key = *key_parse(KEY_TEXT);
    const std::string subject = "velk rock 10025602";
    const std::string body = read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt");
    ASSERT_FALSE(body.empty());
    const std::string crc = make_validation_string(mail_sum(body, subject), 0, &key);
    const std::string mac = mac_of(body, subject, key);
    ASSERT_EQ(mac.size(), MAIL_MAC_LEN);

    // The forgery: another category, title and subject, and a comment line
    // whose characters bring the checksum back to the captured one.
    const std::string forged_subject = "velk misc 10025602";
    std::string forged = body;
    forged.replace(forged.find("Some Artist / Some Album"), 24, "Forged Artist / Bad Album");
    forged.insert(forged.find("DISCID="), "# @@@@@@@@\n");
    forged = forge_crc(forged, forged_subject, mail_sum(body, subject));
    ASSERT_FALSE(forged.empty());
    ASSERT_EQ(mail_sum(forged, forged_subject), mail_sum(body, subject));

    struct {
        const char* what;
        std::string crc_only;  // mail_crc_only
        std::string mail;
        std::string posted;  // category that gets the entry, or "" with the refusal
        std::string refusal;
    } cases[] = {
        {"honest mail", "", signed_mail(subject, body, crc, mac), "rock", ""},
        {"forged with the captured MAC", "", signed_mail(forged_subject, forged, crc, mac), "",
         "MAC in email differs from expected MAC"},
        {"forged without a MAC", "", signed_mail(forged_subject, forged, crc, ""), "",
         "Required MAC missing from email header"},
        {"forged, another site may send the checksum alone", "beta",
         signed_mail(forged_subject, forged, crc, ""), "",
         "Required MAC missing from email header"},
        {"checksum alone", "", signed_mail(subject, body, crc, ""), "",
         "Required MAC missing from email header"},
        {"checksum alone, allowed for the sender's label", "beta,alpha",
         signed_mail(subject, body, crc, ""), "rock", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        receiving_site site(c.crc_only);
        ASSERT_TRUE(site.ok);
        run_result r = run_velkd({"-a", site.inst.access_path(), "-m"}, {}, c.mail);
        EXPECT_FALSE(r.timed_out);
        const std::string rock = read_file(site.inst.postdir() + "/rock/10025602");
        const std::string misc = read_file(site.inst.postdir() + "/misc/10025602");
        EXPECT_EQ(misc, "") << "the forged entry was posted";
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(rock.find("DTITLE=Some Artist / Some Album\n"), std::string::npos) << rock;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Unable to process email: " + c.refusal + "\n");
            EXPECT_EQ(rock, "");
        }
    }
}

}  // namespace
