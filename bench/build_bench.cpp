// Hash file build: `velkd -f` (delay_time 0) over synthetic databases of
// 100,000 and 1,000,000 entries against a plain walk that lists every
// category directory and opens and reads every entry file once (alias names
// of a file already read are passed over by their inode number, as the build
// passes them over), once opening each file by its whole path and once by
// its name relative to the open directory as the build does. The walks run
// first, so all find the files in the page cache. VELKD_BENCH_SIZES=1000,10000
// measures other sizes.
//
// Databases come from tools/velk-gendb (seed 1) and are kept in
// ${VELKD_BENCH_DIR:-/tmp/velkd-bench}/db-<entries> for later runs (bench/
// lookup_bench.sh uses the same ones); making the 1,000,000-entry one takes a
// few minutes and some 4 GB of disk. With VELKD_BENCH_SMOKE set a database of
// 200 entries in a temporary directory is used instead.
//
// Counters of BM_VelkdBuild: peak_rss_MB (the build's largest resident set),
// hash_MB (size of the hash file written) and rss_limit_MB (2 x hash_MB + 64,
// the memory the build is meant to stay within).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool smoke() { return std::getenv("VELKD_BENCH_SMOKE") != nullptr; }

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

int run(const std::vector<std::string>& argv, rusage* usage = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
    if (usage != nullptr) *usage = ru;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A database of n entries and a work area with an access file for it.
struct installation {
    std::string db, root, access, hash;
    bool ok = false;

    explicit installation(long n) {
        std::error_code ec;
        fs::path top = smoke() ? fs::temp_directory_path() : fs::path(std::getenv("VELKD_BENCH_DIR") != nullptr
                                                                         ? std::getenv("VELKD_BENCH_DIR")
                                                                         : "/tmp/velkd-bench");
        fs::path dir = top / ("db-" + std::to_string(n) + (smoke() ? "-smoke-" + std::to_string(getpid()) : ""));
        fs::create_directories(dir, ec);
        db = (dir / "db").string();
        if (!fs::exists(dir / ".complete")) {
            fs::remove_all(db, ec);
            const std::string gendb = (build_dir() / "tools" / "velk-gendb").string();
            if (run({gendb, "-s", "1", "-q", "20000", "-e", (dir / "exact.txt").string(), "-x",
                     (dir / "near.txt").string(), std::to_string(n), db}) != 0)
                return;
            std::ofstream(dir / ".complete").put('\n');
        }
        char tmpl[] = "/tmp/velkd-build-bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root = tmpl;
        for (const char* d : {"work", "post", "dup"}) fs::create_directories(root + "/" + d, ec);
        access = root + "/access";
        std::ofstream a(access);
        a << "workdir: " << root << "/work\nvelkdir: " << db << "\npostdir: " << root << "/post\ndupdir: " << root
          << "/dup\ndelay_time: 0\n";
        hash = root + "/work/server/fuzzy_index";
        ok = static_cast<bool>(a);
        if (smoke()) smoke_dir = dir.string();
    }
    ~installation() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
        if (!smoke_dir.empty()) fs::remove_all(smoke_dir, ec);
    }
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;

private:
    std::string smoke_dir;
};

// One installation per size for the whole run; main removes them.
std::map<long, std::unique_ptr<installation>>& installations() {
    static auto* all = new std::map<long, std::unique_ptr<installation>>;
    return *all;
}

installation& install(long n) {
    std::unique_ptr<installation>& i = installations()[n];
    if (!i) i = std::make_unique<installation>(n);
    return *i;
}

// Lists every category and reads every entry file once; returns the files
// read. relative: each file is opened by its name relative to the open
// directory, as the build opens them, rather than by its whole path.
long plain_walk(const std::string& db, bool relative) {
    long files = 0;
    static char buf[65536];
    DIR* top = opendir(db.c_str());
    if (top == nullptr) return -1;
    while (dirent* c = readdir(top)) {
        if (c->d_name[0] == '.') continue;
        const std::string cat = db + "/" + c->d_name;
        DIR* d = opendir(cat.c_str());
        if (d == nullptr) continue;
        std::unordered_set<ino_t> seen;
        while (dirent* e = readdir(d)) {
            if (std::strlen(e->d_name) != 8 || !seen.insert(e->d_ino).second) continue;
            const int fd = relative ? openat(dirfd(d), e->d_name, O_RDONLY)
                                    : open((cat + "/" + e->d_name).c_str(), O_RDONLY);
            if (fd < 0) continue;
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
            files++;
        }
        closedir(d);
    }
    closedir(top);
    return files;
}

void walk_bench(benchmark::State& state, bool relative) {
    installation& inst = install(state.range(0));
    if (!inst.ok) {
        state.SkipWithError("can't make the database (velk-gendb)");
        return;
    }
    long files = 0;
    for (auto _ : state) files = plain_walk(inst.db, relative);
    state.counters["files"] = static_cast<double>(files);
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_PlainWalk(benchmark::State& state) { walk_bench(state, false); }
void BM_PlainWalkRelative(benchmark::State& state) { walk_bench(state, true); }

void BM_VelkdBuild(benchmark::State& state) {
    installation& inst = install(state.range(0));
    if (!inst.ok) {
        state.SkipWithError("can't make the database (velk-gendb)");
        return;
    }
    const std::string velkd = (build_dir() / "velkd").string();
    long peak_kb = 0;
    for (auto _ : state) {
        rusage ru{};
        if (run({velkd, "-a", inst.access, "-f"}, &ru) != 0) {
            state.SkipWithError("velkd -f failed");
            return;
        }
        if (ru.ru_maxrss > peak_kb) peak_kb = ru.ru_maxrss;
    }
    std::error_code ec;
    const double hash_mb = static_cast<double>(fs::file_size(inst.hash, ec)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["hash_MB"] = hash_mb;
    state.counters["rss_limit_MB"] = 2 * hash_mb + 64;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void size_args(benchmark::internal::Benchmark* b) {
    if (smoke()) {
        b->Arg(200);
        return;
    }
    // VELKD_BENCH_SIZES: other database sizes, separated by commas.
    const char* list = std::getenv("VELKD_BENCH_SIZES");
    std::string text = list != nullptr ? list : "100000,1000000";
    for (std::size_t p = 0; p < text.size();) {
        std::size_t e = text.find(',', p);
        if (e == std::string::npos) e = text.size();
        const long n = std::atol(text.substr(p, e - p).c_str());
        if (n > 0) b->Arg(n);
        p = e + 1;
    }
}

}  // namespace

BENCHMARK(BM_PlainWalk)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWalkRelative)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VelkdBuild)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    installations().clear();
    return 0;
}
