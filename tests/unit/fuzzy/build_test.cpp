// The hash file build run as "velkd -f" on a temporary installation: the
// bytes it writes (parsed here from their fixed positions), its messages,
// and the cases where it must leave the old file alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzzy_util.h"
#include "support/harness.h"

namespace {

using namespace fuzzytest;
using velktest::temp_install;

const std::string CAT32 = "abcdefghijklmnopqrstuvwxyz012345";  // exactly 32 characters

std::vector<std::string> messages(const temp_install& inst) {
    std::vector<std::string> out;
    for (const std::string& l : velktest::read_log(inst)) {
        auto pos = l.find("] ");
        out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string hash_path(const temp_install& inst) { return inst.workdir() + "/server/fuzzy_index"; }

velktest::run_result build(const temp_install& inst) {
    return velktest::run_velkd({"-a", inst.access_path(), "-f"});
}

// Files left in a work subdirectory (tmp, locks).
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename());
    return v;
}

struct parsed_record {
    std::uint32_t id, tracks;
    std::int16_t length, category;
    std::vector<long> offsets;
};

TEST(FuzzyBuild, WritesTheHashFile) {
    velktest::install_options opts;
    opts.categories = {"misc", "rock", CAT32};
    opts.settings = {{"dir_mode", "0750"}, {"file_mode", "0640"}, {"elapse_time", "1"},
                     {"delay_time", "1"}};
    temp_install inst(opts);
    ASSERT_TRUE(inst.ok());
    const std::string db = inst.dbdir();

    // misc: two 12-track discs (2700 s, and 2650 s written first), one of
    // 1 track, one of 3; the 2700 s one also under a second disc ID (a hard
    // link) and under rock (a link to the same file in another category).
    const std::vector<long> ta = even_toc(12, 13000), tb = even_toc(12, 12000);
    const std::vector<long> tc = {150}, td = even_toc(3), tf = even_toc(3, 20000);
    const std::uint32_t alias = 0x7700000c;
    const std::uint32_t a = toc_id(ta, 2700), b = toc_id(tb, 2650), c = toc_id(tc, 300),
                        d = toc_id(td, 600), f = toc_id(tf, 900);
    ASSERT_TRUE(inst.add_entry("misc", hex_id(a), entry_text(ta, 2700, "A / Long", {alias})));
    ASSERT_TRUE(inst.add_entry("misc", hex_id(b), entry_text(tb, 2650, "B / Shorter")));
    ASSERT_TRUE(inst.add_entry("misc", hex_id(c), entry_text(tc, 300, "C / Single")));
    ASSERT_TRUE(inst.add_entry("misc", hex_id(d), entry_text(td, 600, "D / Three")));
    ASSERT_EQ(link((db + "/misc/" + hex_id(a)).c_str(), (db + "/misc/" + hex_id(alias)).c_str()), 0);
    ASSERT_EQ(link((db + "/misc/" + hex_id(a)).c_str(), (db + "/rock/" + hex_id(a)).c_str()), 0);
    ASSERT_TRUE(inst.add_entry(CAT32, hex_id(f), entry_text(tf, 900, "F / Long Category")));
    // Counted and rejected: an invalid entry. Neither read nor counted:
    // names of 7 and 9 characters and an 8-character name that is no disc ID.
    ASSERT_TRUE(inst.add_entry("misc", "deadbeef", "this is not an entry\n"));
    const std::string valid = entry_text(even_toc(5), 700, "Ignored / Name");
    for (const char* name : {"1234567", "123456789", "backup~1"})
        ASSERT_TRUE(inst.add_entry("misc", name, valid));
    // An old hash file, to be replaced.
    ASSERT_TRUE(inst.write_file(hash_path(inst), "old hash file"));

    velktest::run_result r = build(inst);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string bytes = velktest::read_file(hash_path(inst));
    ASSERT_EQ(bytes.size(), 2404u + 16 + 2 * 24 + 3 * 60);
    EXPECT_EQ(get32(bytes, 0), 0x32FD91C4u);
    EXPECT_EQ(get32(bytes, 4), 2u);
    EXPECT_EQ(get32(bytes, 8), 6u);
    for (int k = 0; k < 99; k++) {
        std::uint32_t count = k == 0 ? 1 : k == 2 ? 2 : k == 11 ? 3 : 0;
        std::uint32_t offset = k == 0 ? 0 : k <= 2 ? 16 : k <= 11 ? 64 : 244;
        EXPECT_EQ(get32(bytes, 12 + 4 * k), count) << "bucket count " << k;
        EXPECT_EQ(get32(bytes, 408 + 4 * k), offset) << "bucket offset " << k;
    }

    // Category fields: the three names in some directory order, the long one
    // filling its field, the rest zero.
    std::map<std::string, int> field;
    for (int i = 0; i < 50; i++) {
        std::string raw = bytes.substr(804 + 32 * i, 32);
        std::string name = raw.substr(0, raw.find('\0'));
        if (i >= 3) {
            EXPECT_EQ(raw, std::string(32, '\0')) << "field " << i;
            continue;
        }
        EXPECT_EQ(raw, name + std::string(32 - name.size(), '\0')) << "field " << i;
        field[name] = i;
    }
    ASSERT_EQ(field.size(), 3u);
    ASSERT_TRUE(field.count("misc") && field.count("rock") && field.count(CAT32));

    std::vector<parsed_record> recs;
    for (std::size_t at = 2404; at + 12 <= bytes.size();) {
        parsed_record p{get32(bytes, at), get32(bytes, at + 4), get16(bytes, at + 8),
                        get16(bytes, at + 10), {}};
        ASSERT_TRUE(p.tracks >= 1 && p.tracks <= 99);
        for (std::uint32_t i = 0; i < p.tracks; i++) p.offsets.push_back(get32(bytes, at + 12 + 4 * i));
        at += 12 + 4 * p.tracks;
        recs.push_back(p);
    }
    ASSERT_EQ(recs.size(), 6u);
    struct expect_row {
        std::uint32_t tracks;
        std::int16_t length;
        const std::vector<long>* offsets;
        std::string category;
    };
    const expect_row order[] = {
        {1, 300, &tc, "misc"},     {3, 600, &td, "misc"},      {3, 900, &tf, CAT32},
        {12, 2650, &tb, "misc"},   {12, 2700, &ta, ""},        {12, 2700, &ta, ""},
    };
    for (std::size_t i = 0; i < recs.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(recs[i].tracks, order[i].tracks);
        EXPECT_EQ(recs[i].length, order[i].length);
        EXPECT_EQ(recs[i].offsets, *order[i].offsets);
        if (!order[i].category.empty()) {
            EXPECT_EQ(recs[i].category, field[order[i].category]);
        }
    }
    EXPECT_EQ(recs[0].id, c);
    EXPECT_EQ(recs[1].id, d);
    EXPECT_EQ(recs[2].id, f);
    EXPECT_EQ(recs[3].id, b);
    // The linked 2700 s disc: once in misc (under either of its names) and
    // once in rock.
    std::vector<std::pair<int, std::uint32_t>> linked = {{recs[4].category, recs[4].id},
                                                         {recs[5].category, recs[5].id}};
    std::sort(linked.begin(), linked.end());
    const int misc = field["misc"], rock = field["rock"];
    ASSERT_EQ(linked[0].first, std::min(misc, rock));
    ASSERT_EQ(linked[1].first, std::max(misc, rock));
    std::uint32_t misc_id = linked[0].first == misc ? linked[0].second : linked[1].second;
    std::uint32_t rock_id = linked[0].first == rock ? linked[0].second : linked[1].second;
    EXPECT_TRUE(misc_id == a || misc_id == alias) << std::hex << misc_id;
    EXPECT_EQ(rock_id, a);

    const std::vector<std::string> log = messages(inst);
    for (const char* m : {"Generating the fuzzy matching hash file.",
                          "Hashed 6 database entries out of 8.",
                          "Ignored 2 files: 1 invalid, 0 unhashable, 0 unreadable, 1 links.",
                          "Done creating hash file."})
        EXPECT_TRUE(has(log, m)) << m;
    for (const std::string& cat : {std::string("misc"), std::string("rock"), CAT32})
        EXPECT_TRUE(has(log, "Scanning " + db + "/" + cat + ".")) << cat;
    const std::string invalid = "Warning: invalid DB file: " + db + "/misc/deadbeef: ";
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.rfind(invalid, 0) == 0; }),
              1);

    struct stat st;
    ASSERT_EQ(stat(hash_path(inst).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);  // dir_mode, as the hash file is made
    EXPECT_EQ(st.st_nlink, 1u);           // the temporary name is gone
    EXPECT_TRUE(files_in(inst.workdir() + "/tmp").empty());
    EXPECT_TRUE(files_in(inst.workdir() + "/locks").empty());
}

TEST(FuzzyBuild, NoValidEntriesKeepsTheOldFile) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.add_entry("misc", "01234567", "not an entry\n"));
    ASSERT_TRUE(inst.add_entry("rock", "0123456", entry_text(even_toc(2), 500, "Short / Name")));
    ASSERT_TRUE(inst.write_file(hash_path(inst), "old hash file"));

    velktest::run_result r = build(inst);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(messages(inst), "No valid database entries."));
    EXPECT_EQ(velktest::read_file(hash_path(inst)), "old hash file");
    EXPECT_TRUE(files_in(inst.workdir() + "/tmp").empty());
}

TEST(FuzzyBuild, SecondBuildGivesUp) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.add_entry("misc", hex_id(toc_id(even_toc(2), 500)),
                               entry_text(even_toc(2), 500, "Some / Disc")));
    ASSERT_TRUE(inst.write_file(hash_path(inst), "old hash file"));
    // This test process is the live holder of the build lock.
    char lock[512];
    std::snprintf(lock, sizeof lock, "%s/locks/mkfuzz.%05d", inst.workdir().c_str(),
                  static_cast<int>(getpid()));
    ASSERT_TRUE(inst.write_file(lock, ""));

    velktest::run_result r = build(inst);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has(messages(inst), "Build of fuzzy matching hash file already in progress."));
    EXPECT_EQ(velktest::read_file(hash_path(inst)), "old hash file");
    EXPECT_EQ(files_in(inst.workdir() + "/locks"), std::vector<std::string>{std::filesystem::path(lock).filename()});

    // Once the holder is gone the build runs.
    std::remove(lock);
    r = build(inst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(velktest::read_file(hash_path(inst)).size(), 2404u + 20);
}

}  // namespace
