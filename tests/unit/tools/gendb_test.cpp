// velk-gendb: every file it writes is a valid entry named by its own disc
// ID, aliases are links listed in DISCID, the tables of contents look like
// discs, and the session scripts ask what the database answers (exact) or
// what only inexact matching can find (near).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/discid.h"
#include "db/entry.h"
#include "fuzzy/fuzzy.h"
#include "support/unit_env.h"

namespace {

// Runs velk-gendb through the shell and judges it by what it leaves on disk. The first test reads
// every entry back into by_id, a map from the ID in the file name to the stored table of contents,
// then holds the session scripts against it: exact lines must be in the map, near lines must be
// absent yet match some entry. The second compares two runs with one seed, adds a third run and
// tries bad arguments. run_tool puts arguments in single quotes, so they must not contain one; it
// drops error output and returns -1 unless the tool exits normally.
int run_tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = VELK_GENDB;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    int st = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Skips names that start with a dot and gives an empty list for a missing directory. The order is
// whatever readdir returns, so callers that compare lists sort them first.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') v.push_back(e->d_name);
        }
        closedir(d);
    }
    return v;
}

// Returns null both for a file that can't be opened and for one that is no valid entry. why is set
// only in the second case, so after a failed open it keeps its old value.
db_entry_ptr read_file(const std::string& path, std::string* why) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    char reason[DB_REASON_SIZE] = "";
    db_entry_ptr e = db_read_entry(f, reason, 0).entry;
    std::fclose(f);
    *why = reason;
    return e;
}

struct script_line {
    std::string kind, category;
    std::uint32_t id = 0;
    std::vector<std::int32_t> offsets;
    long nsecs = 0;
};

// "exact rock 10025602 2 150 20000 600" gives category rock, ID 0x10025602, two offsets and 600
// seconds. A near line has no category, so its ID follows the kind directly.
std::vector<script_line> read_script(const std::string& path) {
    std::vector<script_line> v;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        script_line l;
        std::string id;
        int n = 0;
        s >> l.kind;
        if (l.kind == "exact") s >> l.category;
        s >> id >> n;
        l.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
        for (int i = 0; i < n; i++) {
            long o = 0;
            s >> o;
            l.offsets.push_back(static_cast<std::int32_t>(o));
        }
        s >> l.nsecs;
        // A failed read leaves the stream failed for all later ones, so one check after the last
        // field covers the whole line.
        EXPECT_TRUE(s && n > 0) << line;
        v.push_back(l);
    }
    return v;
}

struct stored {
    std::string category;
    ino_t inode = 0;
    int n = 0;
    std::vector<std::int32_t> offsets;
    long nsecs = 0;
};

class GendbTest : public workdir_test {
protected:
    std::string db() const { return dir + "/db"; }
};

TEST_F(GendbTest, WritesValidEntriesAliasesAndMatchingSessions) {
    std::string out;
    ASSERT_EQ(run_tool({"-s", "7", "-a", "30", "-q", "40", "-e", dir + "/exact", "-x", dir + "/near", "300",
                        db()},
                       &out),
              0);
    EXPECT_NE(out.find("300 entries in 11 categories"), std::string::npos) << out;

    std::map<std::uint32_t, stored> by_id;  // every name in the database
    std::set<ino_t> inodes;
    int aliases = 0, typical = 0, latin1 = 0;
    const std::vector<std::string> cats = names_in(db());
    ASSERT_EQ(cats.size(), 11u);
    for (const std::string& cat : cats) {
        for (const std::string& name : names_in(db() + "/" + cat)) {
            const std::string path = db() + "/" + cat + "/" + name;
            ASSERT_EQ(name.size(), 8u) << path;
            const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(name, nullptr, 16));
            std::string why;
            db_entry_ptr e = read_file(path, &why);
            ASSERT_TRUE(e) << path << ": " << why;
            EXPECT_TRUE(db_has_discid(*e, id)) << path;
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // IDs must be unique over all categories, not just within one, because by_id is keyed
            // by the ID alone.
            EXPECT_EQ(by_id.count(id), 0u) << "disc ID used twice: " << name;
            stored s{cat, st.st_ino, e->track_count, {e->offsets, e->offsets + e->track_count}, e->disc_length};
            by_id[id] = s;
            // Two links means the entry's own name and this alias. The checks below are skipped
            // for an alias so that each disc is counted once, under its own name.
            if (db_discid(*e) != id) {
                aliases++;  // an alias name: the same file as the entry's own name
                EXPECT_EQ(st.st_nlink, 2u) << path;
                continue;
            }
            inodes.insert(st.st_ino);
            const int n = e->track_count;
            if (n >= 8 && n <= 16) typical++;
            EXPECT_GE(e->offsets[0], 150) << path;
            EXPECT_LE(e->offsets[0], 200) << path;
            for (int i = 1; i < n; i++) {
                const int len = e->offsets[i] - e->offsets[i - 1];
                // There are 75 frames to a second, so two to eight minutes is 9000 to 36000
                // frames.
                EXPECT_TRUE(len >= 2 * 60 * 75 && len <= 8 * 60 * 75) << path << " track " << i;
            }
            const long last = e->disc_length * 75L - e->offsets[n - 1];
            // The disc length is cut to whole seconds, which can make the last track seem up to 74
            // frames short. A track of 9000 frames from 160 ends at 9160, stored as 122 seconds or
            // 9150 frames, which leaves 8990. Cutting never lengthens it, so the upper bound needs
            // no slack.
            EXPECT_TRUE(last >= 2 * 60 * 75 - 75 && last <= 8 * 60 * 75) << path;
            std::ifstream in(path, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            // unsigned char matters here: where plain char is signed, 0xE9 would be negative and
            // the test below would never hold. The break makes this a count of files, not of
            // letters.
            for (unsigned char c : text) {
                if (c >= 0xA0) {
                    latin1++;
                    break;
                }
            }
        }
    }
    EXPECT_EQ(inodes.size(), 300u);
    // 30 per cent of 300 would be about 90, but an alias is dropped when its ID is taken or its
    // last track would start after the end of the disc. The low bound leaves room for that and for
    // chance.
    EXPECT_GT(aliases, 30);   // about 30 per cent asked for
    EXPECT_GT(typical, 200);  // about 80 per cent have 8 to 16 tracks
    EXPECT_GT(latin1, 30);

    const std::vector<script_line> exact = read_script(dir + "/exact");
    ASSERT_EQ(exact.size(), 40u);
    for (const script_line& l : exact) {
        ASSERT_EQ(by_id.count(l.id), 1u) << "exact session for a missing entry";
        const stored& s = by_id[l.id];
        EXPECT_EQ(s.category, l.category);
        ASSERT_EQ(static_cast<int>(l.offsets.size()), s.n);
        EXPECT_EQ(discid_compute(std::vector<long>(l.offsets.begin(), l.offsets.end()).data(), s.n, l.nsecs), l.id);
        // A session under an alias ID carries offsets shifted by two to four seconds from those in
        // the file, so the tables must match within the fuzzy limits and need not be equal.
        EXPECT_TRUE(toc_match(l.offsets.data(), s.offsets.data(), l.nsecs, s.nsecs, s.n)) << l.category;
    }
    const std::vector<script_line> near = read_script(dir + "/near");
    ASSERT_GE(near.size(), 36u);  // a near miss may be given up after 24 tries
    for (const script_line& l : near) {
        EXPECT_EQ(by_id.count(l.id), 0u) << "near session under a stored disc ID";
        bool found = false;
        for (const auto& [id, s] : by_id) {
            // toc_match takes one track count for both tables, so the counts have to agree before
            // it is called.
            if (s.n == static_cast<int>(l.offsets.size()) &&
                toc_match(l.offsets.data(), s.offsets.data(), l.nsecs, s.nsecs, s.n)) {
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "near session that matches no entry";
    }
}

TEST_F(GendbTest, SameSeedSameDatabaseAndBadArgumentsRefused) {
    // With two categories the tool uses the first two of its names, rock and misc. Without aliases
    // each entry is exactly one file, which the count of 30 further down relies on.
    ASSERT_EQ(run_tool({"-s", "3", "-a", "0", "-c", "2", "-q", "5", "-e", dir + "/e1", "20", dir + "/a"}), 0);
    ASSERT_EQ(run_tool({"-s", "3", "-a", "0", "-c", "2", "-q", "5", "-e", dir + "/e2", "20", dir + "/b"}), 0);
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_EQ(slurp(dir + "/e1"), slurp(dir + "/e2"));
    EXPECT_FALSE(slurp(dir + "/e1").empty());
    for (const std::string cat : {"rock", "misc"}) {
        std::vector<std::string> a = names_in(dir + "/a/" + cat), b = names_in(dir + "/b/" + cat);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
        for (const std::string& n : a) EXPECT_EQ(slurp(dir + "/a/" + cat + "/" + n), slurp(dir + "/b/" + cat + "/" + n));
    }
    // A second run into the same directory writes new entries beside the old ones.
    ASSERT_EQ(run_tool({"-s", "4", "-a", "0", "-c", "2", "10", dir + "/a"}), 0);
    // 20 entries from the first run and 10 new ones. A disc ID already on disk is skipped and
    // another disc drawn, so nothing is replaced and the total adds up.
    EXPECT_EQ(names_in(dir + "/a/rock").size() + names_in(dir + "/a/misc").size(), 30u);

    // Missing operands, category counts outside 1 to 50, a percentage above 100, entry counts that
    // are zero or no number, and an unknown option. They are refused while arguments are parsed,
    // before any directory is made.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"10"}, {"-c", "51", "10", dir + "/x"}, {"-c", "0", "10", dir + "/x"}, {"0", dir + "/x"},
        {"-a", "101", "10", dir + "/x"}, {"ten", dir + "/x"}, {"-z", "10", dir + "/x"},
    };
    for (const auto& args : bad) EXPECT_EQ(run_tool(args), 2) << (args.empty() ? "" : args[0]);
}

}  // namespace
