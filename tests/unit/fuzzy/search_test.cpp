// fuzzy_search over hash files written by the test (good, damaged and
// hostile) and the replies of the query when nothing matches exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/args.h"
#include "core/categories.h"
#include "core/conn.h"
#include "core/session.h"
#include "core/settings.h"
#include "fuzzy/fuzzy.h"
#include "fuzzy_util.h"
#include "protocol/handlers.h"
#include "support/unit_env.h"

namespace {

using namespace fuzzytest;

const std::string CAT32 = "abcdefghijklmnopqrstuvwxyz012345";  // exactly 32 characters

class FuzzySearch : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        cfg_mut().velkdir = dir + "/db";
        ASSERT_EQ(mkdir(cfg().velkdir.c_str(), 0755), 0);
        for (const std::string& c : {std::string("misc"), std::string("rock"), CAT32})
            ASSERT_EQ(mkdir((cfg().velkdir + "/" + c).c_str(), 0755), 0);
        set_categories({"misc", "rock", CAT32});
    }
    void TearDown() override {
        set_categories({});
        workdir_test::TearDown();
    }

    // Stores an entry for the table of contents; returns its disc ID.
    std::uint32_t add_entry(const std::string& cat, const std::vector<long>& offsets, long length,
                            const std::string& title, std::uint32_t id = 0) {
        if (id == 0) id = toc_id(offsets, length);
        std::vector<std::uint32_t> extra;
        if (id != toc_id(offsets, length)) extra.push_back(id);
        std::ofstream(cfg().velkdir + "/" + cat + "/" + hex_id(id))
            << entry_text(offsets, length, title, extra);
        return id;
    }

    void write_hash(const std::string& bytes) {
        std::ofstream(cfg().fuzzy_path, std::ios::binary) << bytes;
    }

    match_list search(const std::vector<long>& offsets, long length) {
        return fuzzy_search(static_cast<int>(offsets.size()), offsets.data(), length);
    }

    int log_count(const std::string& msg) const {
        std::vector<std::string> m = log_messages();
        return static_cast<int>(std::count(m.begin(), m.end(), msg));
    }

    std::string hash_msg(const char* fmt) const {
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, cfg().fuzzy_path.c_str());
        return buf;
    }
};

std::vector<std::uint32_t> ids(const match_list& l) {
    std::vector<std::uint32_t> v;
    for (const match_record& m : l) v.push_back(m.discid);
    return v;
}

TEST_F(FuzzySearch, FindsCloseEntriesInLengthOrder) {
    const std::vector<long> toc = even_toc(3);  // 150, 15150, 30150
    // Same table of contents under two disc IDs, one second apart in length.
    std::uint32_t a = add_entry("misc", toc, 600, "Artist / First");
    std::uint32_t b = add_entry("rock", toc, 601, "Artist / Second", 0x11111103);
    // Close enough in length but one track far off: toc_match rejects it.
    std::vector<long> far = toc;
    far[1] += 2000;
    std::uint32_t c = add_entry("misc", far, 600, "Artist / Far");
    // In the file but deleted from the database since the build.
    const std::uint32_t gone = 0x22222203;
    // The header lists categories in another order than the current list.
    write_hash(hash_file({"rock", "misc"},
                         {{gone, 1, toc, 599}, {a, 1, toc, 600}, {c, 1, far, 600}, {b, 0, toc, 601}}));

    match_list got = search(toc, 600);
    ASSERT_EQ(ids(got), (std::vector<std::uint32_t>{a, b}));
    EXPECT_EQ(got[0].category, 0);  // misc in the current list
    EXPECT_EQ(got[1].category, 1);  // rock
    EXPECT_STREQ(got[0].title, "Artist / First");
    EXPECT_STREQ(got[1].title, "Artist / Second");
    EXPECT_EQ(got[0].track_count, 3u);
    EXPECT_EQ(got[1].disc_length, 601);
    EXPECT_TRUE(log_messages().empty()) << log_text();

    // Other track counts have their own buckets.
    EXPECT_TRUE(search(even_toc(2), 600).empty());
    EXPECT_TRUE(search(even_toc(4), 600).empty());
}

TEST_F(FuzzySearch, CategoryNameOfThirtyTwoCharacters) {
    const std::vector<long> toc = even_toc(1);
    std::uint32_t a = add_entry(CAT32, toc, 300, "Long / Category");
    // The name fills its field; the next field follows with no zero between.
    write_hash(hash_file({CAT32, "misc"}, {{a, 0, toc, 300}}));
    match_list got = search(toc, 300);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].category, 2);
}

TEST_F(FuzzySearch, WindowBoundsTheScan) {
    // n = 10, fuzzy_div 11: W = (11 x 900 / 11) / 75 = 12 seconds, and a
    // length 12 s away still passes toc_match (end segment 900 frames).
    cfg_mut().fuzzy_div = 11;
    const std::vector<long> toc = even_toc(10);
    const long len = 2100;
    std::uint32_t below = add_entry("misc", toc, len - 12, "Below");
    std::uint32_t above = add_entry("misc", toc, len + 12, "Above");
    std::uint32_t too_low = add_entry("misc", toc, len - 13, "Too low");
    std::uint32_t too_high = add_entry("misc", toc, len + 13, "Too high");
    // After the first record beyond the window comes a damaged record: a
    // scan that went on would report it.
    std::vector<long> bad_toc = toc;
    write_hash(hash_file({"misc"}, {{too_low, 0, toc, len - 13},
                                    {below, 0, toc, len - 12},
                                    {above, 0, toc, len + 12},
                                    {too_high, 0, toc, len + 13},
                                    {0x33333310, 0, bad_toc, len + 14, 9}}));
    EXPECT_EQ(ids(search(toc, len)), (std::vector<std::uint32_t>{below, above}));
    EXPECT_TRUE(log_messages().empty()) << log_text();
}

TEST_F(FuzzySearch, ZeroCountBucketAndLastBucket) {
    const std::vector<long> toc99 = even_toc(99, 1000);  // ends at 98150 frames
    std::uint32_t id = add_entry("misc", toc99, 1400, "Ninety-nine");
    write_hash(hash_file({"misc"}, {{id, 0, toc99, 1400}}));
    EXPECT_EQ(ids(search(toc99, 1400)), (std::vector<std::uint32_t>{id}));
    EXPECT_TRUE(search(even_toc(98, 1000), 1400).empty());
    EXPECT_TRUE(log_messages().empty()) << log_text();
    // Out of range track counts find nothing and read nothing.
    long one = 150;
    EXPECT_TRUE(fuzzy_search(0, &one, 10).empty());
    EXPECT_TRUE(fuzzy_search(100, toc99.data(), 1400).empty());
}

// Damaged and hostile files: the message, no crash, and the matches found
// before the damage.
TEST_F(FuzzySearch, DamagedFiles) {
    const std::vector<long> toc = even_toc(2);
    std::uint32_t good = add_entry("misc", toc, 500, "Good");
    const std::string intact = hash_file({"misc"}, {{good, 0, toc, 500}});

    auto with32 = [&](std::size_t at, std::uint32_t v) {
        std::string b = intact;
        put32(b, at, v);
        return b;
    };
    const std::size_t rec2 = 2404;  // the one 2-track record (bucket 1 starts at 0)

    struct row {
        const char* what;
        std::optional<std::string> bytes;  // none: no file at all
        std::string message;
        std::size_t matches;
    };
    const std::vector<row> rows = {
        {"missing file", std::nullopt, hash_msg("Can't open hash file %s (2)."), 0},
        {"header cut short", intact.substr(0, 2403), "Can't read hash file header (0).", 0},
        {"empty file", std::string(), "Can't read hash file header (0).", 0},
        {"wrong magic", with32(0, 0x32FD91C5), hash_msg("Bad fuzzy matching hash file: %s."), 0},
        {"placeholder header", with32(0, 0), hash_msg("Bad fuzzy matching hash file: %s."), 0},
        {"wrong version", with32(4, 1), hash_msg("Bad fuzzy matching hash file: %s."), 0},
        {"bucket offset past the end", with32(408 + 4, 0x7FFFFFF0),
         hash_msg("Corrupt hash file: can't seek past header: %s"), 0},
        {"count larger than the file", with32(12 + 4, 1000000),
         hash_msg("Truncated fuzzy matching hash file: %s."), 1},
        {"huge count", with32(12 + 4, 0xFFFFFFFF), hash_msg("Truncated fuzzy matching hash file: %s."),
         1},
        {"record track count disagrees", with32(rec2 + 4, 3),
         hash_msg("Corrupt hash file: failed sanity check: %s"), 0},
        {"offsets cut off", intact.substr(0, intact.size() - 1),
         hash_msg("Truncated fuzzy matching hash file: %s."), 0},
        {"fixed part cut off", intact.substr(0, rec2 + 11),
         hash_msg("Truncated fuzzy matching hash file: %s."), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(cfg().log_path.c_str());
        std::remove(cfg().fuzzy_path.c_str());
        if (r.bytes) write_hash(*r.bytes);
        EXPECT_EQ(search(toc, 500).size(), r.matches);
        EXPECT_EQ(log_messages(), std::vector<std::string>{r.message});
    }
}

TEST_F(FuzzySearch, SkipFailureBelowTheWindow) {
    const std::vector<long> toc = even_toc(2);
    // One record far below the window whose offsets are missing.
    std::string b = hash_file({"misc"}, {{0x44444402, 0, toc, 100}});
    write_hash(b.substr(0, b.size() - 4));
    EXPECT_TRUE(search(toc, 500).empty());
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{hash_msg("Corrupt hash file: failed to skip to next record: %s")});
}

TEST_F(FuzzySearch, UnusableCategoryFieldsArePassedOver) {
    const std::vector<long> toc = even_toc(2);
    std::uint32_t id = add_entry("misc", toc, 500, "Reachable");
    // Files the "" and ".." fields would reach if they were used in a path.
    std::ofstream(cfg().velkdir + "/" + hex_id(id)) << entry_text(toc, 500, "Outside");
    std::ofstream(dir + "/" + hex_id(id)) << entry_text(toc, 500, "Outside");
    write_hash(hash_file({"misc", "..", "", "misc/.."},
                         {{id, 1, toc, 500}, {id, 2, toc, 500}, {id, 3, toc, 500},
                          {id, 77, toc, 500}, {id, -1, toc, 500}, {id, 0, toc, 500}}));
    match_list got = search(toc, 500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].title, "Reachable");
    EXPECT_TRUE(log_messages().empty()) << log_text();
}

TEST_F(FuzzySearch, TruncatedAtEveryLength) {
    const std::vector<long> toc = even_toc(2);
    std::uint32_t a = add_entry("misc", toc, 500, "A");
    std::uint32_t b = add_entry("rock", toc, 501, "B");
    const std::string full = hash_file({"misc", "rock"}, {{a, 0, toc, 500}, {b, 1, toc, 501}});
    for (std::size_t len = 0; len <= full.size(); len++) {
        write_hash(full.substr(0, len));
        std::size_t expect = len == full.size() ? 2 : len >= 2404 + 20 ? 1 : 0;
        ASSERT_EQ(search(toc, 500).size(), expect) << "length " << len;
    }
}

TEST_F(FuzzySearch, CategoryMissingFromCurrentListEndsTheProcess) {
    const std::vector<long> toc = even_toc(2);
    ASSERT_EQ(mkdir((cfg().velkdir + "/newcat").c_str(), 0755), 0);
    std::uint32_t id = add_entry("newcat", toc, 500, "Unlisted");
    write_hash(hash_file({"newcat"}, {{id, 0, toc, 500}}));
    const std::string path = cfg().velkdir + "/newcat/" + hex_id(id);
    EXPECT_EXIT(search(toc, 500), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(log_count("Corrupt hash file: illegal category 0: " + path + "."), 1) << log_text();
}

// The scan starts where the length window begins, wherever that lies in
// the bucket: every query gives the records a full scan of the bucket would
// select, in file order, and no record of the neighbouring buckets.
TEST_F(FuzzySearch, WindowFoundAtEveryPositionOfTheBucket) {
    // fuzzy_div 1 and n = 3: W = (4 x 900 / 1) / 75 = 48 seconds, and a
    // single segment may be off by the whole fuzzy_factor.
    cfg_mut().fuzzy_div = 1;
    std::vector<rec> recs;
    std::vector<long> two = even_toc(2), four = even_toc(4);
    recs.push_back({add_entry("misc", two, 400, "Two"), 0, two, 400});
    const long shifts[] = {0, 900, 901, -900, -901, 300};
    for (int i = 0; i < 40; i++) {
        std::vector<long> toc = even_toc(3, 4000);  // ends at 8150 frames, 108 s
        toc[1] += shifts[i % 6];  // a middle segment off by that much
        const long len = 300 + 5 * i;
        recs.push_back({add_entry("rock", toc, len, "Three " + std::to_string(i)), 1, toc, len});
    }
    recs.push_back({add_entry("misc", four, 400, "Four"), 0, four, 400});
    write_hash(hash_file({"misc", "rock"}, recs));

    const std::vector<long> q = even_toc(3, 4000);
    for (long qlen = 240; qlen <= 560; qlen += 7) {
        SCOPED_TRACE("query length " + std::to_string(qlen));
        std::vector<std::uint32_t> want;
        for (const rec& r : recs) {
            if (r.offsets.size() != 3 || std::labs(r.length - qlen) > 48) continue;
            std::vector<std::int32_t> c(r.offsets.begin(), r.offsets.end());
            if (toc_match(q.data(), c.data(), qlen, r.length, 3)) want.push_back(r.id);
        }
        EXPECT_EQ(ids(search(q, qlen)), want);
    }
    EXPECT_TRUE(log_messages().empty()) << log_text();
}

// Damage in a bucket whose window lies beyond most of its records is
// reported as a scan from the start of the bucket meets it.
TEST_F(FuzzySearch, DamageBeforeTheWindowIsReported) {
    const std::vector<long> toc = even_toc(3);
    std::vector<rec> recs;
    for (int i = 0; i < 7; i++) recs.push_back({0x55555503u + 0x100u * i, 0, toc, 100 + i});
    std::uint32_t near = add_entry("misc", toc, 500, "Near");
    std::vector<rec> with_near = recs;
    with_near.push_back({near, 0, toc, 500});
    with_near.push_back({0x66666603u, 0, toc, 501});
    std::vector<rec> bad_tracks = recs;
    bad_tracks[3].tracks = 4;

    const std::string below = hash_file({"misc"}, recs);
    const std::string window = hash_file({"misc"}, with_near);
    const std::size_t size3 = 12 + 4 * 3;
    struct row {
        const char* what;
        std::string bytes;
        std::string message;
        std::size_t matches;
    };
    const std::vector<row> rows = {
        {"track count disagrees in the middle", hash_file({"misc"}, bad_tracks),
         hash_msg("Corrupt hash file: failed sanity check: %s"), 0},
        {"last record below the window loses an offset", below.substr(0, below.size() - 1),
         hash_msg("Corrupt hash file: failed to skip to next record: %s"), 0},
        {"last record below the window loses its fixed part", below.substr(0, below.size() - size3 + 5),
         hash_msg("Truncated fuzzy matching hash file: %s."), 0},
        {"last record in the window loses an offset", window.substr(0, window.size() - 2),
         hash_msg("Truncated fuzzy matching hash file: %s."), 1},
        {"count larger than the file", [&] {
             std::string b = window;
             put32(b, 12 + 4 * 2, 1000);
             return b;
         }(),
         hash_msg("Truncated fuzzy matching hash file: %s."), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(cfg().log_path.c_str());
        write_hash(r.bytes);
        EXPECT_EQ(search(toc, 500).size(), r.matches);
        EXPECT_EQ(log_messages(), std::vector<std::string>{r.message});
    }
}

// ---- The inexact query -----------------------------------------------------------

class FuzzyQuery : public FuzzySearch {
protected:
    std::FILE* out_ = nullptr;
    void SetUp() override {
        FuzzySearch::SetUp();
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        if (out_ != nullptr) std::fclose(out_);
        FuzzySearch::TearDown();
    }
    std::string query(const std::string& line) {
        std::rewind(out_);
        EXPECT_EQ(ftruncate(fileno(out_), 0), 0);
        arg_record a;
        split_text(a, line.c_str(), 0);
        a.cur = 1;
        session s;
        s.io = connection(-1, out_);
        cmd_query(s, a);
        reply_flush(s.io);
        std::fflush(out_);
        std::string text;
        std::rewind(out_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        return text;
    }
};

TEST_F(FuzzyQuery, Replies) {
    const std::vector<long> toc = even_toc(2);
    std::uint32_t a = add_entry("rock", toc, 500, "Artist / One");
    std::uint32_t b = add_entry("misc", toc, 510, "Artist / Two", 0x55555502);
    write_hash(hash_file({"misc", "rock"}, {{a, 1, toc, 500}, {b, 0, toc, 510}}));

    // Both 5 seconds away: end segments 375 frames apart, average 125.
    EXPECT_EQ(query("velk query 0badf00d 2 150 15150 505"),
              "211 Found inexact matches, list follows (until terminating `.')\r\n"
              "rock " + hex_id(a) + " Artist / One\r\n"
              "misc " + hex_id(b) + " Artist / Two\r\n"
              ".\r\n");
    EXPECT_EQ(log_count("Query: 0badf00d found 2 fuzzy matches"), 1) << log_text();

    // 12 seconds from the longer one: past the window of 9 seconds.
    EXPECT_EQ(query("velk query 00000001 2 150 15150 498"),
              "211 Found inexact matches, list follows (until terminating `.')\r\n"
              "rock " + hex_id(a) + " Artist / One\r\n"
              ".\r\n");
    EXPECT_EQ(log_count("Query: 00000001 found 1 fuzzy match"), 1) << log_text();

    EXPECT_EQ(query("velk query 0000abcd 2 150 40000 500"), "202 No match for disc ID 0000abcd.\r\n");
    EXPECT_EQ(log_count("Query: unsuccessful 0000abcd"), 1) << log_text();
}

TEST_F(FuzzyQuery, SyntaxErrors) {
    std::string hundred = "velk query 01020304 100";
    for (int i = 0; i < 100; i++) hundred += " " + std::to_string(150 + i * 100);
    hundred += " 3000";
    const char* lines[] = {
        "velk query 01020304 2 150 -15150 500",  // negative offset
        "velk query 01020304 2 150 15150",       // word count
        "velk query 01020304 2 150 15150 500 7",
        "velk query 0102030g 2 150 15150 500",   // disc ID
        "velk query 01020304 x 150 15150 500",
        "velk query 01020304 2 150 1515x 500",
        "velk query 01020304 0 500 1",
        "velk query 01020304 0 500",
    };
    for (const char* l : lines) EXPECT_EQ(query(l), "500 Command syntax error.\r\n") << l;
    EXPECT_EQ(query(hundred), "500 Command syntax error.\r\n") << "100 tracks";
}

}  // namespace
