// Database writes that must not lose or spoil an entry, through velkd:
// rewrites on a full file system (a small tmpfs in a private mount
// namespace, root only), an update that would merge disc IDs of another
// track count, a check that would add an ID the entry cannot hold, entry
// names in upper case, post files kept until their entries are queued,
// the check and the update kept apart, and links planted by the owner of
// the database that a maintenance run must not follow.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/discid.h"
#include "support/harness.h"
#include "sys_util.h"

using namespace velktest;
using namespace systest;

namespace {

// An entry of n tracks (n from 1 to 20) whose offsets depend on seed. ids:
// the DISCID value; empty: the computed ID alone, which goes to *id.
std::string entry_of(int n, int seed, const std::string& title, std::string ids = "",
                     std::uint32_t* id = nullptr, int revision = 1) {
    long offsets[20];
    std::string toc;
    for (int i = 0; i < n; i++) {
        offsets[i] = 150 + 75L * seed + 15000L * i;
        toc += "#\t" + std::to_string(offsets[i]) + "\n";
    }
    const long length = offsets[n - 1] / 75 + 200;
    const std::uint32_t own = discid_compute(offsets, n, length);
    if (id != nullptr) *id = own;
    if (ids.empty()) ids = hex_id(own);
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n" + toc +
                    "#\n# Disc length: " + std::to_string(length) + " seconds\n#\n# Revision: " +
                    std::to_string(revision) + "\n# Submitted via: testclient 1.0\n#\nDISCID=" + ids +
                    "\nDTITLE=" + title + "\n";
    for (int i = 0; i < n; i++) e += "TTITLE" + std::to_string(i) + "=Song " + std::to_string(i) + "\n";
    e += "EXTD=\n";
    for (int i = 0; i < n; i++) e += "EXTT" + std::to_string(i) + "=\n";
    return e + "PLAYORDER=\n";
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The first reply line of "velk read <cat> <id>" in a session.
std::string read_reply_line(const temp_install& inst, const std::string& cat, const std::string& id) {
    inetd_session s(inst);
    if (!s.started() || s.read_reply().code() != 200) return "no session";
    s.send_line("velk hello test localhost testclient 1.0");
    if (s.read_reply().code() != 200) return "no hello";
    s.send_line("velk read " + cat + " " + id);
    reply r = s.read_reply();
    s.send_line("quit");
    s.wait_exit(5000);
    return r.line;
}

run_result velkd_at(const temp_install& inst, std::vector<std::string> args) {
    args.insert(args.begin(), {"-a", inst.access_path()});
    return run_velkd(args, {}, "", 30000);
}

// Names the site file (lines as given) in the access file.
void use_sites(temp_install& inst, const std::string& lines) {
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    ASSERT_TRUE(inst.write_file("sites", lines));
}

std::string upper_case(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// ---- Full file system ---------------------------------------------------------

// Runs `velkd <args>` in a private mount namespace in which the category
// directory dir is a small tmpfs holding a copy of what dir held, filled
// up to the last block. Afterwards the tmpfs contents are copied (links
// kept) to `after`, and the namespace goes with its tmpfs. The velkd exit
// status is in the result's output as "status N".
run_result velkd_on_full_fs(const temp_install& inst, const std::string& dir,
                            const std::string& after, const std::vector<std::string>& args) {
    const std::string seed = inst.root() + "/fs.seed";
    std::string cmd = "set -e; d='" + dir + "'; cp -a \"$d\" '" + seed + "'; "
                      "mount -t tmpfs -o size=96k,nr_inodes=48 tmpfs \"$d\"; "
                      "cp -a '" + seed + "/.' \"$d/\"; "
                      "cat /dev/zero > \"$d/.filler\" 2>/dev/null || true; "
                      "set +e; '" + std::string(velkd_binary()) + "' -a '" + inst.access_path() + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += "; echo \"status $?\"; rm -f \"$d/.filler\"; mkdir '" + after + "'; cp -a \"$d/.\" '" +
           after + "/'";
    spawn_options o;
    o.timeout_ms = 30000;
    return run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", cmd}, o);
}

// An update merging into an entry with an alias name, and a check
// rewriting it, both on a full file system: the old entry stays whole
// under both names, and the post file stays for the next run.
TEST(DbWrites, FullFileSystemKeepsTheOldEntryUnderEveryName) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    struct tcase {
        const char* name;
        std::vector<std::string> args;
        bool posts;
    } cases[] = {{"update merge", {"-u"}, true}, {"check fix level 2", {"-c", "1", "2"}, false}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        std::uint32_t id = 0;
        entry_of(2, 7, "x", "", &id);
        const std::string name = hex_id(id), alias = hex_id(((id & 0xff000000u) ^ 0x55000000u) | (id & 0xffffffu));
        const std::string ids = name < alias ? name + "," + alias : alias + "," + name;
        const std::string old_text = entry_of(2, 7, "Old / Title", ids);
        const std::string rock = inst.dbdir() + "/rock";
        ASSERT_TRUE(inst.add_entry("rock", name, old_text));
        ASSERT_EQ(link((rock + "/" + name).c_str(), (rock + "/" + alias).c_str()), 0);
        // Same disc at the same revision: a merge, which rewrites the file.
        if (c.posts) {
            ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + name,
                                        entry_of(2, 7, "New / Title", name)));
        }

        const std::string after = inst.root() + "/fs.after/";
        run_result r = velkd_on_full_fs(inst, rock, after, c.args);
        // The set-up before velkd stops at its first failure (set -e).
        if (r.out.find("status ") == std::string::npos)
            GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << r.err;
        for (const std::string& n : {name, alias}) {
            EXPECT_EQ(read_file(after + n), old_text) << n;
        }
        EXPECT_EQ(inode_of(after + name), inode_of(after + alias));
        for (const std::string& n : dir_names(after))
            EXPECT_TRUE(n == name || n == alias) << "left behind: " << n;
        if (c.posts) {
            EXPECT_TRUE(exists(inst.postdir() + "/rock/" + name));
            EXPECT_TRUE(log_has(inst, "Can't write VELK file: " + rock + "/" + name));
        } else {
            EXPECT_TRUE(log_has(inst, "Warning: can't fix DB entry: " + rock + "/"));
        }
    }
}

// ---- Entries that must keep reading ----------------------------------------------

// dup_policy always: the old entry is stored under a name its own list
// lacks, the new one has another track count. The written entry holds only
// IDs that fit it, and reads under its name.
TEST(DbWrites, ReplaceMergesOnlyIdsThatFitTheWrittenEntry) {
    install_options o;
    o.settings = {{"dup_policy", "always"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    std::uint32_t old_id = 0, new_id = 0;
    entry_of(2, 3, "x", "", &old_id);
    const std::string new_text = entry_of(12, 3, "New / Twelve", "", &new_id);
    const std::string name = hex_id(new_id);
    // The old two-track entry filed under the new entry's name.
    ASSERT_TRUE(inst.add_entry("rock", name, entry_of(2, 3, "Old / Two", hex_id(old_id))));
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + name, new_text));
    run_result r = velkd_at(inst, {"-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(inst.dbdir() + "/rock/" + name);
    EXPECT_NE(text.find("DISCID=" + name + "\n"), std::string::npos) << text;
    EXPECT_EQ(read_reply_line(inst, "rock", name).substr(0, 4), "210 ");
}

// A file whose name is not in its DISCID list and does not fit its track
// count: fix level 2 reports it and leaves the list as it is, so the entry
// still reads, and fix level 3 does not delete it. A name that fits is added.
TEST(DbWrites, CheckAddsOnlyIdsThatFitTheEntry) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    std::uint32_t id = 0;
    const std::string text = entry_of(2, 5, "Two / Tracks", "", &id);
    ASSERT_TRUE(inst.add_entry("rock", "0a0b0c0d", text));
    std::uint32_t id3 = 0;
    ASSERT_TRUE(inst.add_entry("rock", "0a0b0c03", entry_of(3, 9, "Three / Tracks", "", &id3)));
    for (const char* fix : {"2", "3"}) {
        SCOPED_TRACE(std::string("fix level ") + fix);
        run_result r = velkd_at(inst, {"-c", "1", fix});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string now = read_file(inst.dbdir() + "/rock/0a0b0c0d");
        EXPECT_NE(now.find("DISCID=" + hex_id(id) + "\n"), std::string::npos) << now;
        EXPECT_EQ(read_reply_line(inst, "rock", "0a0b0c0d").substr(0, 4), "210 ");
        EXPECT_TRUE(log_has(inst, "Warning: DB entry DISCID missing 0a0b0c0d"));
        EXPECT_FALSE(log_has(inst, "Removing invalid DB file"));
        const std::string three = read_file(inst.dbdir() + "/rock/0a0b0c03");
        const std::string both = std::min(hex_id(id3), std::string("0a0b0c03")) + "," +
                                 std::max(hex_id(id3), std::string("0a0b0c03"));
        EXPECT_NE(three.find("DISCID=" + both + "\n"), std::string::npos) << three;
    }
}

// An entry file named in upper case is an entry for the check (fix level 3
// keeps it and links its lower-case name), the match check, the hash
// build and the update (which stores a post file so named under the name
// lookups open, and queues that name).
TEST(DbWrites, UpperCaseNamesAreEntries) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    use_sites(inst, "alpha velkp\n");
    std::uint32_t id = 0;
    const std::string text = entry_of(4, 11, "Upper / Case", "", &id);
    const std::string upper = upper_case(hex_id(id));
    ASSERT_NE(upper, hex_id(id));
    ASSERT_TRUE(inst.add_entry("rock", upper, text));

    run_result r = velkd_at(inst, {"-c", "1", "3", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(inst.dbdir() + "/rock/" + upper));
    EXPECT_EQ(inode_of(inst.dbdir() + "/rock/" + hex_id(id)), inode_of(inst.dbdir() + "/rock/" + upper));
    EXPECT_EQ(read_reply_line(inst, "rock", hex_id(id)).substr(0, 4), "210 ");

    ASSERT_EQ(unlink((inst.dbdir() + "/rock/" + hex_id(id)).c_str()), 0);
    r = velkd_at(inst, {"-f", "-e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(log_has(inst, "Hashed 1 database entries out of 1."));
    EXPECT_TRUE(log_has(inst, "Ignored 0 files: 0 links, 0 invalid, 0 unreadable."));

    // A post file named in upper case.
    std::uint32_t posted_id = 0;
    const std::string posted = entry_of(5, 13, "Posted / Upper", "", &posted_id);
    const std::string pupper = upper_case(hex_id(posted_id));
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + pupper, posted));
    r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(inst.dbdir() + "/rock/" + hex_id(posted_id)).find("DTITLE=Posted / Upper\n"),
              std::string::npos);
    EXPECT_FALSE(exists(inst.postdir() + "/rock/" + pupper));
    EXPECT_NE(read_file(inst.workdir() + "/server/history").find("rock/" + hex_id(posted_id) + "\n"),
              std::string::npos);
}

// ---- Ordering of the update ----------------------------------------------------

// The update history cannot be handed to the sites (the history file's name
// is taken by a directory): the stored entries are not queued, so their post
// files stay, and the next run queues them.
TEST(DbWrites, PostFilesStayUntilTheirEntriesAreQueued) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    use_sites(inst, "alpha velkp\nbeta velkp\n");
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) {
        std::uint32_t id = 0;
        const std::string e = entry_of(2, 20 + i, "Queued / " + std::to_string(i), "", &id);
        names.push_back(hex_id(id));
        ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + names.back(), e));
    }
    const std::string hist = inst.workdir() + "/server/history";
    ASSERT_TRUE(inst.write_file(hist + "/blocker", "x"));
    run_result r = velkd_at(inst, {"-u"});
    for (const std::string& n : names) {
        EXPECT_TRUE(exists(inst.dbdir() + "/rock/" + n)) << n;
        EXPECT_TRUE(exists(inst.postdir() + "/rock/" + n)) << n << " gone, never queued";
    }
    ASSERT_EQ(unlink((hist + "/blocker").c_str()), 0);
    ASSERT_EQ(rmdir(hist.c_str()), 0);
    r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string queued = read_file(hist);
    for (const std::string& n : names) {
        EXPECT_FALSE(exists(inst.postdir() + "/rock/" + n)) << n;
        const std::string line = "rock/" + n + "\n";
        const std::size_t first = queued.find(line);
        EXPECT_NE(first, std::string::npos) << queued;
        EXPECT_NE(queued.find(line, first + 1), std::string::npos) << "not queued twice: " << queued;
    }
}

// With dup_policy never, a run stopped after storing a posted entry and
// before queueing it leaves the post file; the next run finds the very same
// entry in the database and queues it rather than filing it as a duplicate.
TEST(DbWrites, StoredButUnqueuedEntryIsQueuedByTheNextRun) {
    install_options o;
    o.settings = {{"dup_policy", "never"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    use_sites(inst, "alpha velkp\n");
    std::uint32_t id = 0;
    const std::string e = entry_of(3, 4, "Stored / Once", "", &id);
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + hex_id(id), e));
    // What the stopped run left: the entry as it writes it, and the post file.
    ASSERT_EQ(velkd_at(inst, {"-u"}).status, 0);
    const std::string stored = read_file(inst.dbdir() + "/rock/" + hex_id(id));
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + hex_id(id), e));
    ASSERT_EQ(unlink((inst.workdir() + "/server/history").c_str()), 0);

    run_result r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(inst.workdir() + "/server/history"), "Start alpha\nrock/" + hex_id(id) + "\n");
    EXPECT_FALSE(exists(inst.postdir() + "/rock/" + hex_id(id)));
    EXPECT_FALSE(exists(inst.dupdir() + "/rock/" + hex_id(id)));
    EXPECT_EQ(read_file(inst.dbdir() + "/rock/" + hex_id(id)), stored);
}

// The check's fixing levels take the update lock: with an update running
// (a live process holds the lock) they end with status 2 and change
// nothing; the reporting level runs beside it.
TEST(DbWrites, FixingCheckWaitsForNoUpdate) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    std::uint32_t id = 0;
    const std::string text = entry_of(2, 8, "Kept / Apart", "", &id);
    ASSERT_TRUE(inst.add_entry("rock", hex_id(id), text));
    ASSERT_EQ(mkdir((inst.workdir() + "/locks").c_str(), 0755), 0);
    char lock[64];
    std::snprintf(lock, sizeof lock, "/locks/update.%05d", static_cast<int>(getpid()));
    ASSERT_TRUE(inst.write_file(inst.workdir() + lock, ""));
    for (const char* fix : {"2", "3"}) {
        run_result r = velkd_at(inst, {"-c", "1", fix});
        EXPECT_EQ(r.status, 2) << fix;
        EXPECT_EQ(read_file(inst.dbdir() + "/rock/" + hex_id(id)), text) << fix;
    }
    EXPECT_TRUE(log_has(inst, "Update already in progress."));
    EXPECT_EQ(velkd_at(inst, {"-c", "1", "1"}).status, 0);
    unlink((inst.workdir() + lock).c_str());
    EXPECT_EQ(velkd_at(inst, {"-c", "1", "2"}).status, 0);
    EXPECT_NE(read_file(inst.dbdir() + "/rock/" + hex_id(id)), text);
}

// Temporary files of killed writers in a category directory and in a post
// category directory are removed by the next update and the next check;
// those of live writers stay; the match check passes over both.
TEST(DbWrites, StaleTemporaryFilesAreRemoved) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    std::uint32_t id = 0;
    const std::string text = entry_of(2, 6, "Some / Entry", "", &id);
    ASSERT_TRUE(inst.add_entry("rock", hex_id(id), text));
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_TRUE(wait_pid(dead, 5000).has_value());
    const std::string stale = ".velkd_tmp." + std::to_string(dead) + ".0";
    const std::string live = ".velkd_tmp." + std::to_string(getpid()) + ".0";
    struct job {
        std::vector<std::string> args;
        std::string dir;
        bool removes;  // the match check changes nothing
    } jobs[] = {{{"-u"}, inst.dbdir() + "/rock", true},
                {{"-u"}, inst.postdir() + "/rock", true},
                {{"-c", "1", "1"}, inst.dbdir() + "/rock", true},
                {{"-e"}, inst.dbdir() + "/rock", false}};
    for (const job& j : jobs) {
        SCOPED_TRACE(j.args[0] + " in " + j.dir);
        ASSERT_TRUE(inst.write_file(j.dir + "/" + stale, "# qorn partial"));
        ASSERT_TRUE(inst.write_file(j.dir + "/" + live, "# qorn partial"));
        if (j.args[0] == "-u") {
            ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + hex_id(id), text));
        }
        run_result r = velkd_at(inst, j.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(exists(j.dir + "/" + stale), !j.removes);
        EXPECT_TRUE(exists(j.dir + "/" + live));
        EXPECT_FALSE(log_has(inst, "Non-VELK file: " + j.dir + "/" + live));
        EXPECT_FALSE(log_has(inst, "ignoring non-VELKfile: " + j.dir + "/" + live));
        EXPECT_FALSE(log_has(inst, "ignoring non-DB entry: " + j.dir + "/" + live));
        ASSERT_EQ(unlink((j.dir + "/" + live).c_str()), 0);
        unlink((j.dir + "/" + stale).c_str());
    }
}

// ---- Planted links ---------------------------------------------------------------

// Links the owner of the database can plant: a post category that is a
// link to another directory, an entry name that is a link to a file, a
// category that is a link to a directory. No run writes, changes the mode
// of, or deletes anything through them.
TEST(DbWrites, PlantedLinksAreNotFollowed) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string victim = inst.root() + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    std::uint32_t id = 0;
    const std::string text = entry_of(2, 30, "Planted / Link", "", &id);
    auto plant_victims = [&]() {
        EXPECT_TRUE(inst.write_file(victim + "/README", "keep me\n"));
        EXPECT_TRUE(inst.write_file(victim + "/" + hex_id(id), text));
        EXPECT_TRUE(inst.write_file(victim + "/00000bad", "not an entry\n"));
        EXPECT_EQ(chmod((victim + "/00000bad").c_str(), 0600), 0);
    };
    auto victims_intact = [&](const std::string& after) {
        EXPECT_EQ(read_file(victim + "/README"), "keep me\n") << after;
        EXPECT_EQ(read_file(victim + "/" + hex_id(id)), text) << after;
        EXPECT_EQ(read_file(victim + "/00000bad"), "not an entry\n") << after;
        struct stat st {};
        EXPECT_EQ(lstat((victim + "/00000bad").c_str(), &st), 0) << after;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << after;
    };

    // A post category linked to the victim directory.
    plant_victims();
    const std::string postrock = inst.postdir() + "/rock";
    mkdir(inst.postdir().c_str(), 0755);
    rmdir(postrock.c_str());
    ASSERT_EQ(symlink(victim.c_str(), postrock.c_str()), 0);
    run_result r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    victims_intact("-u through a linked post category");
    EXPECT_TRUE(log_has(inst, "Warning: " + postrock + " is a symbolic link; skipped."));
    EXPECT_FALSE(exists(inst.dbdir() + "/rock/" + hex_id(id)));
    ASSERT_EQ(unlink(postrock.c_str()), 0);

    // An entry name linked to a file: the update replaces the link itself.
    const std::string entry = inst.dbdir() + "/rock/" + hex_id(id);
    ASSERT_EQ(symlink((victim + "/00000bad").c_str(), entry.c_str()), 0);
    ASSERT_TRUE(inst.write_file(postrock + "/" + hex_id(id), text));
    r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    victims_intact("-u onto a linked entry name");
    struct stat st {};
    ASSERT_EQ(lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(read_file(entry).find("DTITLE=Planted / Link\n"), std::string::npos);

    // A category linked to the victim directory: the fixing check skips it.
    const std::string jazz = inst.dbdir() + "/jazz";
    ASSERT_EQ(symlink(victim.c_str(), jazz.c_str()), 0);
    for (const char* fix : {"2", "3"}) {
        r = velkd_at(inst, {"-c", "1", fix});
        EXPECT_EQ(r.status, 0) << r.err;
        victims_intact(std::string("-c 1 ") + fix + " through a linked category");
    }
    EXPECT_TRUE(log_has(inst, "Warning: " + jazz + " is a symbolic link; skipped."));
    // ... and the update does not store into it.
    std::uint32_t id2 = 0;
    const std::string other = entry_of(3, 31, "Linked / Category", "", &id2);
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/jazz/" + hex_id(id2), other));
    r = velkd_at(inst, {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(victim + "/" + hex_id(id2)));
    EXPECT_TRUE(exists(inst.postdir() + "/jazz/" + hex_id(id2)));
    victims_intact("-u into a linked category");
    // Read-only runs still read it.
    r = velkd_at(inst, {"-c", "1", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(log_has(inst, "Warning: ignoring non-VELKfile: " + jazz + "/README"));
}

}  // namespace
