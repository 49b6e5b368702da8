// The database check (velkd -c) at every fix level and the match check
// (velkd -e) over one small fixture database with one file of each kind a
// check must tell apart. Log messages are compared exactly, in the order the
// program meets the files (category and directory order, read here the same
// way).
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "db/discid.h"
#include "db/entry.h"
#include "support/harness.h"

using namespace velktest;

namespace {

// Track start offsets in frames and the disc length in seconds, the units under which entry_text
// writes them out. The number of tracks is the size of offsets.
struct toc {
    std::vector<long> offsets;
    long length;
};

// Eight lower-case hex digits with leading zeros kept, because the result serves both as a file
// name and as text in DISCID lines. The cast gives %x the unsigned int it needs.
std::string hex_id(std::uint32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(id));
    return b;
}

std::string id_of(const toc& t) {
    return hex_id(discid_compute(t.offsets.data(), static_cast<int>(t.offsets.size()), t.length));
}

// A table of contents of n tracks that matches no other one of another n.
toc tracks(int n) {
    toc t;
    for (int i = 0; i < n; i++) t.offsets.push_back(150 + i * 10000L);
    // There are 75 frames to a second, and the length must lie past the last track start. For n =
    // 3 the offsets are 150, 10150 and 20150, and the length is 30150 / 75 + 10 = 412 seconds.
    t.length = (150 + n * 10000L) / 75 + 10;
    return t;
}

// Close tables of contents: the same disc twice in rock (A, A2) and in blues (A3).
const toc TOC_A{{150, 20000}, 600};
const toc TOC_A2{{150, 20300}, 602};
const toc TOC_A3{{150, 20000}, 598};
// Objects at namespace scope are initialized in the order they are declared in the file, so these
// must stay below the tables they are computed from and above A_IDS, which uses R1.
const std::string R1 = id_of(TOC_A), R2 = id_of(TOC_A2), B1 = id_of(TOC_A3);

// Bits to be or-ed together for entry_text. The first two leave a comment line out, the third puts
// text into an extended field that is otherwise empty.
enum entry_opt : unsigned { NO_SUBMITTER = 1, NO_REVISION = 2, EXT_DATA = 4 };

// Builds the full text of an entry. ids goes into DISCID unchanged and need not agree with t,
// which is how the fixture makes entries whose ID or file name does not fit their offsets.
std::string entry_text(const toc& t, const std::string& ids, const std::string& title,
                       unsigned opts = 0) {
    std::string s = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (long o : t.offsets) s += "#\t" + std::to_string(o) + "\n";
    s += "#\n# Disc length: " + std::to_string(t.length) + " seconds\n#\n";
    // The revision written here is 2, so the "# Revision: 1" expected of the repaired No /
    // Revision entry cannot be mistaken for this line.
    if ((opts & NO_REVISION) == 0) s += "# Revision: 2\n";
    if ((opts & NO_SUBMITTER) == 0) s += "# Submitted via: testclient 1.0\n";
    s += "#\nDISCID=" + ids + "\nDTITLE=" + title + "\n";
    for (std::size_t i = 0; i < t.offsets.size(); i++)
        s += "TTITLE" + std::to_string(i) + "=Song " + std::to_string(i) + "\n";
    s += "EXTD=\n";
    // Only EXTT0 ever gets text. The fixture then looks for "EXTT0=" followed directly by a
    // newline, which "EXTT0=liner notes" does not contain, so finding it proves the field was
    // emptied.
    for (std::size_t i = 0; i < t.offsets.size(); i++)
        s += "EXTT" + std::to_string(i) + "=" + ((opts & EXT_DATA) && i == 0 ? "liner notes" : "") + "\n";
    return s + "PLAYORDER=\n";
}

// What build creates on disk. entry and text are laid out the same way; the difference between
// them lies in their contents and in the log lines expected.
enum class kind { entry, text, dir, symlink, hardlink };
// Which total of the check's summary a file adds to. Files marked no are in none of them and are
// left out of the "Checked" number too.
enum class counted { no, normal, link, invalid };

// One file of the fixture and what each run says about it. In the expected
// lines "@" stands for the file's path and "$" for its directory.
struct fixture_file {
    std::string cat, name;
    kind k;
    std::string text;     // entry or file text; link target name for hardlink
    // For a symlink this is the mode of the outside target. For a hardlink it is not applied,
    // since both names share one inode and so one mode.
    mode_t mode;
    bool foreign_owner;   // owned by uid/gid 1 (needs root)
    // How the -c runs count the file. The -e test derives its own idea of invalid from this and
    // from match.
    counted c;
    // Expected log lines for the file, in order, one list for each kind of run: level 1, level 1
    // with -v, levels 2 and 3, and the match check. An empty list means the file must not be
    // mentioned.
    std::vector<std::string> fix1, fix1_verbose, fix2, fix3, match;
    bool removed_at_3;
    std::string fixed_text;  // text the file holds after fix level 2 ("" = not checked)
};

// The entry stored as R1 names both of its files, so the hard link 2a025602 is a listed alias and
// neither name draws a warning.
const std::string A_IDS = R1 + ",2a025602";
const std::string MISC_ALIAS = "3c3c3c09";  // ends in the track count, as every disc ID

// A hardlink row must come after the row it links to, because build works from top to bottom and
// link() needs an existing file. Otherwise the order of rows does not matter: the tests look rows
// up by path.
std::vector<fixture_file> fixture() {
    // Each table has its own track count, which keeps these discs from matching one another or the
    // two-track TOC_A group in the match check.
    const toc c = tracks(3), d = tracks(4), e = tracks(5), f = tracks(6), g = tracks(7),
              h = tracks(8), b = tracks(9), j = tracks(10), o = tracks(11), u = tracks(12);
    const std::string not_file = "Warning: ignoring non-file: @";
    const std::string non_velk = "Warning: ignoring non-VELKfile: @";
    const std::string rm_non_velk = "Removing non-VELK file: @";
    const std::string non_db = "Warning: ignoring non-DB entry: @";
    const std::string no_sub = "@: missing submitter in comments";
    // The entry made from j lists only 0d0d0d0d, so the ID computed from its offsets is absent
    // from its DISCID line.
    const std::string bad_id = "@: disc ID generated from track offsets (" + id_of(j) +
                               ") not found in DISCID";
    const std::string d_id = id_of(d);
    const toc k = tracks(13);
    // The name ends in 0d, which is 13, the track count of k, so it can be added to DISCID. By
    // contrast 0a0b0c0d also ends in 13 but holds the 4 tracks of d, and 0A0B0C0E ends in 14 but
    // holds the 12 tracks of u.
    const std::string k_id = id_of(k), FIT_NAME = "5a5a5a0d";
    // The values are positional: after the counted value come fix1, fix1_verbose, fix2, fix3 and
    // match, then removed_at_3 and fixed_text. A field added to fixture_file in the middle shifts
    // every row. The No / Submitter row is invalid yet has an empty match list; the match test
    // relies on that pair to treat it as valid there.
    return {
        {"rock", R1, kind::entry, entry_text(TOC_A, A_IDS, "Rock / One"), 0644, false,
         counted::normal, {}, {}, {}, {}, {}, false, ""},
        {"rock", "2a025602", kind::hardlink, R1, 0644, false, counted::link, {}, {}, {}, {},
         {}, false, ""},
        {"rock", R2, kind::entry, entry_text(TOC_A2, R2, "Rock / Two"), 0644, false,
         counted::normal, {}, {}, {}, {}, {}, false, ""},
        {"rock", "README", kind::text, "not an entry\n", 0644, false, counted::no, {non_velk},
         {non_velk}, {non_velk}, {rm_non_velk}, {non_db}, true, ""},
        // A name in upper case is an entry like any other; its ID does not
        // fit the entry's track count, so it is reported, never added.
        {"rock", "0A0B0C0E", kind::entry, entry_text(u, id_of(u), "Upper / Case"), 0644, false,
         counted::normal, {"Warning: DB entry DISCID missing 0A0B0C0E"},
         {"Warning: DB entry DISCID missing 0A0B0C0E", "Link from $/" + id_of(u) + " to @ missing."},
         {"Warning: DB entry DISCID missing 0A0B0C0E"}, {"Warning: DB entry DISCID missing 0A0B0C0E"},
         {}, false, "DISCID=" + id_of(u) + "\n"},
        {"rock", id_of(c), kind::entry, entry_text(c, id_of(c), "No / Submitter", NO_SUBMITTER), 0644,
         false, counted::invalid, {"Warning: invalid DB file: " + no_sub},
         {"Warning: invalid DB file: " + no_sub}, {"Warning: invalid DB file: " + no_sub},
         {"Removing invalid DB file: " + no_sub}, {}, true, ""},
        {"rock", "0d0d0d0d", kind::entry, entry_text(j, "0d0d0d0d", "Bad / Id"), 0644, false,
         counted::invalid, {"Warning: invalid DB file: " + bad_id},
         {"Warning: invalid DB file: " + bad_id}, {"Warning: invalid DB file: " + bad_id},
         {"Removing invalid DB file: " + bad_id}, {"Warning: invalid DB file: " + bad_id}, true, ""},
        {"rock", "0a0b0c0d", kind::entry, entry_text(d, d_id, "Missing / Name"), 0644, false,
         counted::normal, {"Warning: DB entry DISCID missing 0a0b0c0d"},
         {"Warning: DB entry DISCID missing 0a0b0c0d", "Link from $/" + d_id + " to @ missing."},
         {"Warning: DB entry DISCID missing 0a0b0c0d"}, {"Warning: DB entry DISCID missing 0a0b0c0d"},
         {}, false, "DISCID=" + d_id + "\n"},
        // A name whose low byte is the track count is added to the list.
        {"rock", FIT_NAME, kind::entry, entry_text(k, k_id, "Fitting / Name"), 0644, false,
         counted::normal, {"Warning: DB entry DISCID missing " + FIT_NAME},
         {"Warning: DB entry DISCID missing " + FIT_NAME, "Link from $/" + k_id + " to @ missing."},
         {"Added DISCID " + FIT_NAME + " to DB entry: @"},
         {"Added DISCID " + FIT_NAME + " to DB entry: @"}, {}, false,
         "DISCID=" + std::min(k_id, FIT_NAME) + "," + std::max(k_id, FIT_NAME) + "\n"},
        {"rock", id_of(e), kind::entry, entry_text(e, id_of(e), "Mode / 0600"), 0600, false,
         counted::normal, {"Warning: incorrect mode 0600 on DB file: @"},
         {"Warning: incorrect mode 0600 on DB file: @"}, {"Set file mode on DB file: @"},
         {"Set file mode on DB file: @"}, {}, false, ""},
        {"rock", id_of(f), kind::entry, entry_text(f, id_of(f), "Other / Owner"), 0644, true,
         counted::normal, {"Warning: incorrect owner/group on DB file: @"},
         {"Warning: incorrect owner/group on DB file: @"}, {"Set owner/grp on DB file: @"},
         {"Set owner/grp on DB file: @"}, {}, false, ""},
        {"rock", id_of(g), kind::entry, entry_text(g, id_of(g), "No / Revision", NO_REVISION), 0644,
         false, counted::normal, {}, {"Warning: DB entry missing rev: @"},
         {"Added revision to DB entry: @"}, {"Added revision to DB entry: @"}, {}, false,
         "# Revision: 1\n"},
        {"rock", id_of(h), kind::entry, entry_text(h, id_of(h), "Ext / Data", EXT_DATA), 0644, false,
         counted::normal, {}, {"Warning: strippable optional fields in DB entry: @"},
         {"Stripping optional fields in DB entry: @"}, {"Stripping optional fields in DB entry: @"},
         {}, false, "EXTT0=\n"},
        {"rock", "subdir", kind::dir, "", 0755, false, counted::no, {not_file}, {not_file},
         {not_file}, {not_file}, {not_file}, false, ""},
        // A symbolic link to a file outside the database with the wrong mode:
        // neither read, nor changed, nor deleted.
        {"rock", "5e5e5e5e", kind::symlink, entry_text(o, id_of(o), "Outside"), 0600, false,
         counted::no, {not_file}, {not_file}, {not_file}, {not_file}, {not_file}, false, ""},
        {"blues", B1, kind::entry, entry_text(TOC_A3, B1, "Blues / One"), 0644, false,
         counted::normal, {}, {}, {}, {}, {}, false, ""},
        // An entry under two names; the match check must not report the
        // second name as a duplicate of the first.
        {"misc", id_of(b), kind::entry, entry_text(b, id_of(b) + "," + MISC_ALIAS, "Misc / Alias"),
         0644, false, counted::normal, {}, {}, {}, {}, {}, false, ""},
        {"misc", MISC_ALIAS, kind::hardlink, id_of(b), 0644, false, counted::link, {}, {}, {}, {}, {},
         false, ""},
    };
}

bool running_as_root() { return geteuid() == 0; }

// The rows this user can really create. Without root the chown to uid 1 would fail, so the
// foreign-owner row is dropped, and the expected totals shrink with it because the tests count
// from this list.
std::vector<fixture_file> active_fixture() {
    std::vector<fixture_file> out;
    // fixture() returns by value and the loop keeps that temporary alive, so its rows can be moved
    // out rather than copied.
    for (fixture_file& f : fixture())
        if (!f.foreign_owner || running_as_root()) out.push_back(std::move(f));
    return out;
}

// Must give the same spelling as the paths the tests build from directory listings, since the
// result is the key used to look rows up.
std::string path_of(const temp_install& inst, const fixture_file& f) {
    return inst.dbdir() + "/" + f.cat + "/" + f.name;
}

// Names the effective user and group as the database owner, so files the test creates count as
// correctly owned and only the row with foreign_owner draws an owner warning.
install_options options() {
    install_options o;
    o.categories = {"blues", "misc", "rock"};
    // The lookup returns null for an ID without an account entry, as can happen in a container;
    // the setting is then left out.
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw != nullptr) o.settings.push_back({"db_user", pw->pw_name});
    if (gr != nullptr) o.settings.push_back({"db_group", gr->gr_name});
    o.settings.push_back({"strip_ext", "yes"});
    return o;
}

// Lays out the fixture; false (with a test failure) when it cannot.
bool build(const temp_install& inst, const std::vector<fixture_file>& files) {
    for (const fixture_file& f : files) {
        const std::string p = path_of(inst, f);
        bool ok = true;
        switch (f.k) {
        case kind::entry:
        // chmod sets the exact mode whatever the umask was when the file was created. The mode
        // warnings depend on it.
        case kind::text: ok = inst.add_entry(f.cat, f.name, f.text) && chmod(p.c_str(), f.mode) == 0; break;
        case kind::dir: ok = mkdir(p.c_str(), f.mode) == 0; break;
        case kind::hardlink: ok = link((inst.dbdir() + "/" + f.cat + "/" + f.text).c_str(), p.c_str()) == 0; break;
        case kind::symlink: {
            // There is one fixed target path, so a second symlink row would overwrite the target
            // of the first.
            const std::string target = inst.root() + "/outside";
            ok = inst.write_file(target, f.text) && chmod(target.c_str(), f.mode) == 0 &&
                 symlink(target.c_str(), p.c_str()) == 0;
            break;
        }
        }
        if (ok && f.foreign_owner) ok = chown(p.c_str(), 1, 1) == 0;
        // An ASSERT macro only works in a function returning void, so the failure is recorded here
        // and false is returned; callers wrap the call in ASSERT_TRUE to stop.
        EXPECT_TRUE(ok) << p;
        if (!ok) return false;
    }
    return true;
}

// Names of a directory in the order readdir gives them, without "." and "..".
std::vector<std::string> dir_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not a test failure of its own.
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// Categories in reading order: directories only, without names that start with a dot.
std::vector<std::string> category_order(const temp_install& inst) {
    std::vector<std::string> cats;
    for (const std::string& n : dir_order(inst.dbdir())) {
        struct stat st;
        if (n[0] != '.' && stat((inst.dbdir() + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            cats.push_back(n);
    }
    return cats;
}

// Log messages without the date and process prefix.
std::vector<std::string> messages(const temp_install& inst) {
    std::vector<std::string> out;
    for (const std::string& l : read_log(inst)) {
        // Only the text up to the first "] " is cut, so a later one inside the message survives. A
        // line without it is kept whole and shows up in the comparison.
        const auto pos = l.find("] ");
        out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
}

// Replaces markers until none is left. With the path /db/rock/ab, "Link from $/cd to @" becomes
// "Link from /db/rock/cd to /db/rock/ab". Inserted text is searched again, so path itself must
// contain neither marker.
std::string fill(std::string line, const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    for (std::size_t p; (p = line.find_first_of("@$")) != std::string::npos;)
        line.replace(p, 1, line[p] == '@' ? path : dir);
    return line;
}

// Comparing one string with a newline after each message lets the test framework print a
// line-by-line difference when the logs disagree.
std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

struct file_state {
    std::string text;
    mode_t mode;
};

// Text and mode of each regular file in the categories, keyed by full path, for comparing the
// database before and after a run.
std::map<std::string, file_state> snapshot(const temp_install& inst) {
    std::map<std::string, file_state> out;
    for (const std::string& cat : category_order(inst)) {
        for (const std::string& n : dir_order(inst.dbdir() + "/" + cat)) {
            const std::string p = inst.dbdir() + "/" + cat + "/" + n;
            struct stat st;
            // lstat does not follow links, so the symlink is skipped instead of being recorded as
            // the file it points to; subdir is skipped as well.
            if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                out[p] = {read_file(p), st.st_mode & 07777};
        }
    }
    return out;
}

TEST(DbCheck, FixLevels) {
    const std::vector<fixture_file> files = active_fixture();
    // lines is a pointer to member that picks the list of expected messages for this run, so one
    // loop body serves all levels.
    struct level {
        const char* fix;
        bool verbose;
        std::vector<std::string> fixture_file::*lines;
    };
    const level levels[] = {
        {"1", false, &fixture_file::fix1},
        {"default", true, &fixture_file::fix1_verbose},
        {"2", false, &fixture_file::fix2},
        {"3", false, &fixture_file::fix3},
    };
    // entry_text never writes this line, so finding it in a file proves that the program rewrote
    // the entry.
    const std::string mark = std::string("# Processed by: velkd v") + VELKD_VERSION + "PL" +
                             std::to_string(VELKD_PATCHLEVEL) + " " + DB_PROCESSED_BY_NOTE + "\n";
    for (const level& lv : levels) {
        SCOPED_TRACE(std::string("fix level ") + lv.fix + (lv.verbose ? " verbose" : ""));
        // Each level gets a new installation; otherwise the repairs of one level would hide the
        // faults the next should report.
        temp_install inst(options());
        ASSERT_TRUE(inst.ok());
        ASSERT_TRUE(build(inst, files));
        const auto before = snapshot(inst);

        // Expected log: files in the order the check meets them.
        std::map<std::string, const fixture_file*> by_path;
        int normal = 0, links = 0, invalid = 0;
        for (const fixture_file& f : files) {
            by_path[path_of(inst, f)] = &f;
            // Each comparison adds 0 or 1. As root this gives 11 normal, 2 links and 2 invalid, so
            // "Checked 15"; without the foreign-owner row it is 10 normal and "Checked 14".
            normal += f.c == counted::normal;
            links += f.c == counted::link;
            invalid += f.c == counted::invalid;
        }
        // The expected log has to be put together before the run, because level 3 deletes files
        // that would then be missing from the listing.
        std::vector<std::string> want = {"Checking the database."};
        for (const std::string& cat : category_order(inst)) {
            const std::string dir = inst.dbdir() + "/" + cat;
            want.push_back("Scanning " + dir + ".");
            for (const std::string& n : dir_order(dir)) {
                const std::string p = dir + "/" + n;
                // Guards the lookup below: operator[] would insert a null pointer for an unknown
                // path, and the next line would dereference it.
                ASSERT_TRUE(by_path.count(p)) << p;
                for (const std::string& l : by_path[p]->*lv.lines) want.push_back(fill(l, p));
            }
        }
        want.push_back("Checked " + std::to_string(normal + links + invalid) + " database entries.");
        want.push_back("Found " + std::to_string(normal) + " normal files, " + std::to_string(links) +
                       " links, " + std::to_string(invalid) + " invalid, 0 unreadable.");
        want.push_back("Done checking the database.");

        std::vector<std::string> args = {"-a", inst.access_path(), "-c", "1", lv.fix};
        if (lv.verbose) args.push_back("-v");
        run_result r = run_velkd(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(join(messages(inst)), join(want));

        // "default" counts as not fixing: it is expected to behave like level 1 and leave every
        // file as it was.
        const bool fixing = std::string(lv.fix) == "2" || std::string(lv.fix) == "3";
        for (const fixture_file& f : files) {
            const std::string p = path_of(inst, f);
            struct stat st;
            const bool present = lstat(p.c_str(), &st) == 0;
            const bool removed = std::string(lv.fix) == "3" && f.removed_at_3;
            EXPECT_EQ(present, !removed) << p;
            // The directory and the symbolic link are only checked for still being there. The
            // link's target is looked at after the loop.
            if (!present || !S_ISREG(st.st_mode)) continue;
            const file_state& old = before.at(p);
            // A rewrite through the main name changes what this name shows too, so the old text is
            // no guide; both names must simply agree.
            if (f.k == kind::hardlink) {  // shares the text of the name it links
                EXPECT_EQ(read_file(p), read_file(inst.dbdir() + "/" + f.cat + "/" + f.text)) << p;
                continue;
            }
            // Nothing may change at a level that only reports. At level 2 the same holds for
            // README and the invalid entries, which are reported but not repaired.
            if (!fixing || f.c != counted::normal) {
                EXPECT_EQ(read_file(p), old.text) << p;
                EXPECT_EQ(st.st_mode & 07777, old.mode) << p;
                if (f.foreign_owner) {
                    EXPECT_EQ(st.st_uid, 1u) << p;
                }
                continue;
            }
            const std::string text = read_file(p);
            // Expected of every normal entry at levels 2 and 3, including those with no log line
            // of their own, such as Rock / Two.
            EXPECT_NE(text.find(mark), std::string::npos) << p << "\n" << text;
            if (!f.fixed_text.empty()) {
                EXPECT_NE(text.find(f.fixed_text), std::string::npos) << p << "\n" << text;
            }
            // Covers the entry created with mode 0600, which must have been raised to 0644, while
            // the owner check below covers the one given to uid 1.
            EXPECT_EQ(st.st_mode & 0777, 0644u) << p;
            EXPECT_EQ(st.st_uid, geteuid()) << p;
        }
        // Alias names still share the rewritten file; the link target outside
        // the database is untouched.
        struct stat a, b, out;
        ASSERT_EQ(stat((inst.dbdir() + "/rock/" + R1).c_str(), &a), 0);
        ASSERT_EQ(stat((inst.dbdir() + "/rock/2a025602").c_str(), &b), 0);
        // Equal inode numbers show that the rewrite kept both names on one file. Had one name been
        // replaced by a new file, they would differ.
        EXPECT_EQ(a.st_ino, b.st_ino);
        ASSERT_EQ(stat((inst.root() + "/outside").c_str(), &out), 0);
        EXPECT_EQ(out.st_mode & 0777, 0600u);
    }
}

// Fix level 2 links the missing alias names of an entry; level 1 does not.
TEST(DbCheck, RepairsAliasLinks) {
    for (const char* fix : {"1", "2"}) {
        SCOPED_TRACE(fix);
        temp_install inst(options());
        ASSERT_TRUE(inst.ok());
        // The entry lists two IDs but is stored under R1 alone, so the file 2a025602 is missing
        // from the start.
        ASSERT_TRUE(inst.add_entry("rock", R1, entry_text(TOC_A, A_IDS, "Rock / One")));
        run_result r = run_velkd({"-a", inst.access_path(), "-c", "1", fix});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat a, b;
        ASSERT_EQ(stat((inst.dbdir() + "/rock/" + R1).c_str(), &a), 0);
        const bool linked = stat((inst.dbdir() + "/rock/2a025602").c_str(), &b) == 0;
        EXPECT_EQ(linked, std::string(fix) == "2");
        if (linked) {
            EXPECT_EQ(a.st_ino, b.st_ino);
        }
        // The new name may or may not be met by the same scan.
        const std::string done = join(messages(inst));
        // A directory entry created during a scan may or may not be returned by readdir, so both
        // totals are accepted, but one link only when the link was really made. At level 1 the
        // count has to be 0 links.
        EXPECT_TRUE(done.find("Found 1 normal files, 0 links, 0 invalid, 0 unreadable.\n") != std::string::npos ||
                    (linked && done.find("Found 1 normal files, 1 links, 0 invalid, 0 unreadable.\n") !=
                                   std::string::npos))
            << done;
    }
}

TEST(DbCheck, NoValidEntriesEndsWithStatusOne) {
    const toc j = tracks(10);
    // In these templates "@@" stands for the reason the entry is rejected, next to the single
    // markers that fill knows.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // "$": the category directory, "@": the bad file
    } runs[] = {
        {{"-c", "1", "1"}, {"Checking the database.", "Scanning $.", "Warning: invalid DB file: @: @@"}},
        {{"-e"}, {"Checking the database for matching entries.", "Warning: invalid DB file: @: @@"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.lines.front());
        install_options o = options();
        // With a single category there is just one "Scanning" line to expect, and the bad entry is
        // the only file in the database.
        o.categories = {"rock"};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        ASSERT_TRUE(inst.add_entry("rock", "0d0d0d0d", entry_text(j, "0d0d0d0d", "Bad / Id")));
        const std::string bad = inst.dbdir() + "/rock/0d0d0d0d";
        const std::string reason =
            "disc ID generated from track offsets (" + id_of(j) + ") not found in DISCID";
        std::vector<std::string> args = {"-a", inst.access_path()};
        args.insert(args.end(), run.args.begin(), run.args.end());
        run_result r = run_velkd(args);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> want;
        for (std::string l : run.lines) {
            // Has to happen before fill, which would turn each "@" of the pair into the path. "@:
            // @@" thus ends up as the path, a colon and the reason.
            if (auto p = l.find("@@"); p != std::string::npos) l.replace(p, 2, reason);
            want.push_back(fill(l, bad));
        }
        want.push_back("No valid database entries.");
        want.push_back("Quitting, status 1.");
        EXPECT_EQ(join(messages(inst)), join(want));
    }
}

TEST(MatchCheck, GroupsDuplicatesAndCrossCategorizations) {
    std::vector<fixture_file> files = active_fixture();
    temp_install inst(options());
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(build(inst, files));
    // The hash file holds both names of the misc entry, as it would when it
    // was built before the names were linked.
    const std::string misc_main = inst.dbdir() + "/misc/" + id_of(tracks(9));
    const std::string misc_alias = inst.dbdir() + "/misc/" + MISC_ALIAS;
    // The alias is removed first so that the write creates a separate file. The -f run then meets
    // two independent files, and afterwards the alias is made a hard link again.
    ASSERT_EQ(unlink(misc_alias.c_str()), 0);
    ASSERT_TRUE(inst.write_file(misc_alias, read_file(misc_main)));
    run_result built = run_velkd({"-a", inst.access_path(), "-f"});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(unlink(misc_alias.c_str()), 0);
    ASSERT_EQ(link(misc_main.c_str(), misc_alias.c_str()), 0);
    // The -f run may have logged lines of its own; this many are dropped before the comparison.
    const std::size_t log_start = read_log(inst).size();

    // Read after the alias has been linked again, since removing and creating names can change the
    // order readdir gives.
    const std::vector<std::string> cats = category_order(inst);
    const std::vector<std::string> rock = dir_order(inst.dbdir() + "/rock");
    // Whichever of a and b comes first in v, or an empty string when neither is there.
    auto first_of = [](const std::vector<std::string>& v, const std::string& a, const std::string& b) {
        for (const std::string& n : v)
            if (n == a || n == b) return n;
        return std::string();
    };
    const std::string r1 = first_of(rock, R1, "2a025602");  // the name examined
    const bool blues_first = first_of(cats, "blues", "rock") == "blues";
    const bool r2_first = first_of(rock, r1, R2) == R2;

    // Group lines by the entry they are logged under, for each order the
    // directories can be read in. R1 stands for r1.
    const std::string sep = "----------------";
    const std::string t_r1 = "rock/R1: Rock / One", t_r2 = "rock/" + R2 + ": Rock / Two",
                      t_b1 = "blues/" + B1 + ": Blues / One";
    struct order_case {
        bool blues_first, r2_first;
        std::map<std::string, std::vector<std::string>> groups;
    };
    // Each pair is listed once, under the entry met first: "-->" marks the entry examined, "*" a
    // match in another category, blanks one in the same category. With rock before blues and R1
    // before R2, R1 lists B1 and R2, then R2 lists only B1. A separator precedes the second group.
    // In each case that makes three matches, two of them across categories.
    const order_case orders[] = {
        {false, false,
         {{"rock/R1", {"--> " + t_r1, "*   " + t_b1, "    " + t_r2}},
          {"rock/" + R2, {sep, "--> " + t_r2, "*   " + t_b1}}}},
        {false, true,
         {{"rock/" + R2, {"--> " + t_r2, "*   " + t_b1, "    " + t_r1}},
          {"rock/R1", {sep, "--> " + t_r1, "*   " + t_b1}}}},
        {true, false,
         {{"blues/" + B1, {"--> " + t_b1, "*   " + t_r1, "*   " + t_r2}},
          {"rock/R1", {sep, "--> " + t_r1, "    " + t_r2}}}},
        {true, true,
         {{"blues/" + B1, {"--> " + t_b1, "*   " + t_r1, "*   " + t_r2}},
          {"rock/" + R2, {sep, "--> " + t_r2, "    " + t_r1}}}},
    };
    // The four rows cover every combination of the two flags, so this stays null only if a row is
    // taken out.
    const order_case* oc = nullptr;
    for (const order_case& o : orders)
        if (o.blues_first == blues_first && o.r2_first == r2_first) oc = &o;
    ASSERT_NE(oc, nullptr);

    std::map<std::string, const fixture_file*> by_path;
    int total = 0, valid = 0, links = 0, invalid = 0;
    for (const fixture_file& f : files) {
        by_path[path_of(inst, f)] = &f;
        if (f.c == counted::no) continue;
        total++;
        // Read without the submitter rule: only the bad disc ID is invalid.
        const bool bad = f.c == counted::invalid && !f.match.empty();
        links += f.c == counted::link;
        invalid += bad;
        valid += f.c != counted::link && !bad;
    }
    std::vector<std::string> want = {"Checking the database for matching entries."};
    for (const std::string& cat : cats) {
        const std::string dir = inst.dbdir() + "/" + cat;
        for (const std::string& n : dir_order(dir)) {
            const std::string p = dir + "/" + n;
            ASSERT_TRUE(by_path.count(p)) << p;
            for (const std::string& l : by_path[p]->match) want.push_back(fill(l, p));
            // The group is keyed by the placeholder whichever of the two names was met first. If
            // that is 2a025602, the file called R1 is looked up under its real ID, finds no group
            // and adds nothing, as its second name should.
            auto g = oc->groups.find(cat + "/" + (n == r1 ? "R1" : n));
            if (g == oc->groups.end()) continue;
            for (std::string l : g->second) {
                // Skips the five characters of "rock/" and replaces the two of "R1", so "rock/R1:
                // Rock / One" becomes "rock/2a025602: Rock / One" when the alias was met first.
                if (auto pos = l.find("rock/R1"); pos != std::string::npos) l.replace(pos + 5, 2, r1);
                want.push_back(l);
            }
        }
    }
    want.push_back("Found 3 matches and 2 cross-categorizations for 1 database entries of " +
                   std::to_string(total) + ".");
    want.push_back("Ignored " + std::to_string(total - valid) + " files: " + std::to_string(links) +
                   " links, " + std::to_string(invalid) + " invalid, 0 unreadable.");
    want.push_back("Done checking the database.");

    const auto before = snapshot(inst);
    run_result r = run_velkd({"-a", inst.access_path(), "-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = messages(inst);
    // The limit keeps the range valid if the log is shorter than it was before the run; the
    // comparison then fails normally.
    got.erase(got.begin(), got.begin() + static_cast<long>(std::min(log_start, got.size())));
    EXPECT_EQ(join(got), join(want)) << "blues first " << blues_first << ", " << R2 << " first " << r2_first;
    // The match check changes nothing.
    const auto after = snapshot(inst);
    // Equal sizes rule out added files, and at() throws for one that has vanished, so together
    // with the loop the whole set of regular files is covered.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [p, st] : before) {
        EXPECT_EQ(after.at(p).text, st.text) << p;
        EXPECT_EQ(after.at(p).mode, st.mode) << p;
    }
}

}  // namespace
