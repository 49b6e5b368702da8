// Database update throughput: 10,000 posted entries (50 with
// VELKD_BENCH_SMOKE set) merged into a database that already holds half of
// them, so the run replaces 5,000 entries and adds 5,000. Measured two ways:
//   BM_VelkdUpdate     the real `velkd -a <access> -u` (the binary next to
//                      this program's build directory, ../velkd), whole
//                      process start-up included;
//   BM_DbUpdateInProc  db_update() called in this process.
// The post and database directories are laid out anew before every
// iteration, outside the timed part, and flushed to the disk there (the run
// flushes what it writes before it removes the post files). Items
// processed = entries merged.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "jobs/update.h"

namespace {

namespace fs = std::filesystem;

const char* const CATS[] = {"misc", "rock"};

struct generated {
    std::string cat, id, text;
};

// A ten-track entry whose table of contents is derived from seed.
generated make_entry(unsigned seed, int revision) {
    long offsets[10];
    long off = 150 + static_cast<long>(seed % 97);
    std::string toc;
    for (int i = 0; i < 10; i++) {
        offsets[i] = off;
        toc += "#\t" + std::to_string(off) + "\n";
        off +=
            12000 + static_cast<long>((seed * 7919u + static_cast<unsigned>(i) * 104729u) % 9000u);
    }
    long secs = off / 75 + 2;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", discid_compute(offsets, 10, secs));
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n" + toc +
                    "#\n# Disc length: " + std::to_string(secs) +
                    " seconds\n#\n# Revision: " + std::to_string(revision) +
                    "\n# Submitted via: benchclient 1.0\n#\n";
    e += std::string("DISCID=") + id + "\nDTITLE=Bench Artist / Album " + std::to_string(seed) +
         "\n";
    for (int i = 0; i < 10; i++)
        e += "TTITLE" + std::to_string(i) + "=Song " + std::to_string(i) + "\n";
    e += "EXTD=\n";
    for (int i = 0; i < 10; i++) e += "EXTT" + std::to_string(i) + "=\n";
    e += "PLAYORDER=\n";
    return {CATS[seed % 2], id, e};
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class installation {
public:
    explicit installation(int count) {
        char tmpl[] = "/tmp/velk_updbench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        root_ = tmpl;
        fs::create_directories(root_ + "/work");
        std::set<std::string> seen;
        for (unsigned seed = 1; static_cast<int>(posted_.size()) < count && seed < UINT_MAX;
             seed++) {
            generated g = make_entry(seed, 2);
            if (!seen.insert(g.cat + "/" + g.id).second) continue;  // disc ID collision
            if (posted_.size() % 2 == 0) existing_.push_back(make_entry(seed, 1));
            posted_.push_back(std::move(g));
        }
        write_text(root_ + "/access", "workdir: " + root_ + "/work\nvelkdir: " + root_ +
                                          "/db\npostdir: " + root_ + "/post\ndupdir: " + root_ +
                                          "/dup\nlock_wait: 5\n");
    }
    ~installation() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Fresh database and post directory for one run.
    void lay_out() const {
        std::error_code ec;
        for (const char* d : {"db", "post", "dup"}) fs::remove_all(root_ + "/" + d, ec);
        for (const char* c : CATS) {
            fs::create_directories(root_ + "/db/" + c);
            fs::create_directories(root_ + "/post/" + c);
        }
        fs::create_directories(root_ + "/dup");
        for (const generated& g : existing_)
            write_text(root_ + "/db/" + g.cat + "/" + g.id, g.text);
        for (const generated& g : posted_)
            write_text(root_ + "/post/" + g.cat + "/" + g.id, g.text);
        // The files just laid out reach the disk here, outside the timed
        // part: the run flushes what it writes itself, and posts that wait
        // for an update are long on the disk in a real installation.
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
        }
    }

    const std::string& root() const { return root_; }
    int count() const { return static_cast<int>(posted_.size()); }

private:
    std::string root_;
    std::vector<generated> posted_, existing_;
};

int entry_count() { return std::getenv("VELKD_BENCH_SMOKE") != nullptr ? 50 : 10000; }

std::string velkd_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    fs::path p = self.parent_path().parent_path() / "velkd";
    return fs::exists(p, ec) ? p.string() : "";
}

void BM_VelkdUpdate(benchmark::State& state) {
    const std::string velkd = velkd_path();
    if (velkd.empty()) {
        state.SkipWithError("velkd binary not found next to the build directory");
        return;
    }
    installation inst(entry_count());
    const std::string access = inst.root() + "/access";
    for (auto _ : state) {
        state.PauseTiming();
        inst.lay_out();
        state.ResumeTiming();
        pid_t pid = fork();
        if (pid == 0) {
            execl(velkd.c_str(), velkd.c_str(), "-a", access.c_str(), "-u",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("velkd -u failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * inst.count());
}
BENCHMARK(BM_VelkdUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DbUpdateInProc(benchmark::State& state) {
    installation inst(entry_count());
    settings_t& c = cfg_mut();
    c = settings_t{};
    c.workdir = inst.root() + "/work";
    c.velkdir = inst.root() + "/db";
    c.postdir = inst.root() + "/post";
    c.dupdir = inst.root() + "/dup";
    c.user = c.db_user = geteuid();
    c.group = c.db_group = getegid();
    c.log_hiwat = c.log_lowat = 0;
    c.save_dups = true;
    make_work_dirs();
    set_server_files();
    proc().mode = run_mode::admin;
    lock_register_defaults();
    inst.lay_out();
    build_category_list();
    for (auto _ : state) {
        state.PauseTiming();
        inst.lay_out();
        state.ResumeTiming();
        db_update();
        if (db_update_counts().updated != inst.count()) {
            state.SkipWithError("not every entry was merged");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * inst.count());
}
BENCHMARK(BM_DbUpdateInProc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
