// fuzzy_search per query over a synthetic hash file of 1,000,000 records,
// against the raw cost of reading the bytes the search has to read (the
// header, then the bucket from its start to the first record beyond the
// length window). Compare the two times per query for the search's
// overhead: lock, open, record decoding and toc_match.
//
//   build/bench/fuzzy_bench [--benchmark_filter=...]
// Set VELKD_BENCH_RECORDS to use another number of records.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "fuzzy/fuzzy.h"
#include "fuzzy/hashfile.h"

namespace {

// Also selects the bucket: 12 tracks are kept at index 11.
constexpr int QUERY_TRACKS = 12;
constexpr int QUERIES = 64;

// One prepared lookup, filled by write_file; window_end is used only by the raw read, to know how
// far to go.
struct query {
    long offsets[QUERY_TRACKS];
    long length;
    off_t window_end;  // file position where the search stops
};

struct fixture {
    std::string root;
    std::vector<query> queries;
    long records = 0;
};

// Shared by setup, which fills it, and the benchmarks, which only read it. The object is never
// deleted, so no destructor runs at exit.
fixture& fx() {
    static fixture* f = new fixture;
    return *f;
}

// Offsets of an n-track disc with tracks of 2 to 6 minutes.
long make_toc(std::mt19937& rng, int n, std::int32_t* out) {
    long pos = 150;
    for (int i = 0; i < n; i++) {
        out[i] = static_cast<std::int32_t>(pos);
        // 9000 to 26999 frames, which at 75 a second is 120 to just under 360 seconds.
        pos += 9000 + static_cast<long>(rng() % 18000);
    }
    return pos / 75 + 1;
}

// The entry file of a record, so that a query near it is confirmed.
void write_entry(const fuzzy_record& r) {
    const int n = static_cast<int>(r.tracks);
    // discid_compute is given longs while the record holds 32-bit offsets, hence the copy. A
    // record may have at most FUZZY_BUCKETS tracks.
    long offsets[FUZZY_BUCKETS];
    std::string t = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (int i = 0; i < n; i++) {
        offsets[i] = r.offsets[i];
        t += "#\t" + std::to_string(offsets[i]) + "\n";
    }
    // The record's ID is random and names the file, so the DISCID line lists it after the ID
    // computed from the offsets.
    char ids[32];
    std::snprintf(ids, sizeof ids, "%08x,%08x",
                  static_cast<unsigned>(discid_compute(offsets, n, r.disc_length)),
                  static_cast<unsigned>(r.discid));
    t += "#\n# Disc length: " + std::to_string(r.disc_length) +
         " seconds\n#\n# Revision: 1\n# Submitted via: benchclient 1.0\n#\n";
    t += std::string("DISCID=") + ids + "\nDTITLE=Bench Artist / Bench Disc\n";
    for (int i = 0; i < n; i++) t += "TTITLE" + std::to_string(i) + "=Song " + std::to_string(i) + "\n";
    t += "EXTD=\n";
    for (int i = 0; i < n; i++) t += "EXTT" + std::to_string(i) + "=\n";
    t += "PLAYORDER=\n";
    char path[512];
    std::snprintf(path, sizeof path, "%s/misc/%08x", cfg().velkdir.c_str(), static_cast<unsigned>(r.discid));
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) std::abort();
    std::fputs(t.c_str(), f);
    std::fclose(f);
}

// Draws all records in memory first, since the header with the bucket counts precedes them in the
// file. Then it writes the buckets in order and picks the queries from the 12-track one.
void write_file(const std::string& path, long total, std::mt19937& rng) {
    // Track counts: most discs have 5 to 20 tracks, a tenth anything from 1 to 99.
    std::vector<std::vector<fuzzy_record>> buckets(FUZZY_BUCKETS);
    fuzzy_header h;
    for (long i = 0; i < total; i++) {
        int n = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 99) : 5 + static_cast<int>(rng() % 16);
        fuzzy_record r;
        // The low byte of a disc ID is its track count: 0x1234ab56 with 12 tracks becomes
        // 0x1234ab0c.
        r.discid = static_cast<std::uint32_t>(rng()) & 0xFFFFFF00u;
        r.discid |= static_cast<std::uint32_t>(n);
        r.tracks = static_cast<std::uint32_t>(n);
        long len = make_toc(rng, n, r.offsets);
        // disc_length has 16 bits with a sign. A disc of 99 long tracks can pass 32767 seconds, so
        // the length is capped rather than wrapped.
        r.disc_length = static_cast<std::int16_t>(std::min(len, 32767L));
        r.category = 0;
        buckets[n - 1].push_back(r);
        h.counts[n - 1]++;
    }
    h.magic = FUZZY_MAGIC;
    h.version = FUZZY_VERSION;
    h.entries = static_cast<std::uint32_t>(total);
    fuzzy_header_set_category(h, 0, "misc");
    // Works from the counts, so it must come after the loop that fills them. The records below
    // have to be written in the same bucket order for the offsets to hold.
    fuzzy_header_compute_offsets(h);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    unsigned char hdr[FUZZY_HEADER_SIZE];
    fuzzy_header_encode(h, hdr);
    std::fwrite(hdr, 1, sizeof hdr, f);
    // Large enough for a record of the biggest bucket; each write below uses only the part its
    // track count needs.
    unsigned char rec[fuzzy_record_size(FUZZY_BUCKETS)];
    for (auto& b : buckets) {
        // Ascending length is what lets a scan stop at the first record beyond the window.
        std::sort(b.begin(), b.end(), [](const fuzzy_record& x, const fuzzy_record& y) {
            return x.disc_length < y.disc_length;
        });
        for (const fuzzy_record& r : b) {
            fuzzy_record_encode_fixed(r, rec);
            fuzzy_offsets_encode(r.offsets, static_cast<int>(r.tracks), rec + FUZZY_REC_FIXED);
            std::fwrite(rec, 1, fuzzy_record_size(static_cast<int>(r.tracks)), f);
        }
    }
    // Buffered data may reach the disk only here, so a failed write can still show up at this
    // point.
    if (std::fclose(f) != 0) std::abort();

    // Queries in the 12-track bucket, each with the position where the scan
    // of its window ends.
    const std::vector<fuzzy_record>& b = buckets[QUERY_TRACKS - 1];
    const long w = fuzzy_window(QUERY_TRACKS, cfg().fuzzy_factor, cfg().fuzzy_div);
    // Bucket offsets count from the end of the header, so its size is added to get a file
    // position.
    const off_t start = static_cast<off_t>(FUZZY_HEADER_SIZE) + h.offsets[QUERY_TRACKS - 1];
    // The test for an empty bucket also keeps the modulo below from dividing by zero.
    for (int q = 0; q < QUERIES && !b.empty(); q++) {
        query qu;
        const fuzzy_record& near = b[rng() % b.size()];
        // Every offset moves by 40 frames, about half a second, while the length stays the same:
        // the query is near the record without being equal to it.
        for (int i = 0; i < QUERY_TRACKS; i++) qu.offsets[i] = near.offsets[i] + 40;
        qu.length = near.disc_length;
        // Counts records from the start of the bucket, including those far shorter than the query,
        // because the search reads through them as well. With a length of 3000 and a window of 10,
        // records up to 3010 are counted.
        std::size_t stop = 0;
        while (stop < b.size() && b[stop].disc_length - qu.length <= w) stop++;
        // The search also reads the fixed part of the first record beyond.
        qu.window_end = start + static_cast<off_t>(stop * fuzzy_record_size(QUERY_TRACKS)) +
                        (stop < b.size() ? static_cast<off_t>(FUZZY_REC_FIXED) : 0);
        fx().queries.push_back(qu);
        // Only records picked for a query get an entry file. A record picked twice just has its
        // file written again.
        write_entry(near);
    }
}

// Order matters: the settings come before the calls that make directories and set file paths, and
// write_file comes last because it needs the misc directory and fuzzy_path.
void setup() {
    char tmpl[] = "/tmp/velk_fuzzybench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    fixture& f = fx();
    f.root = tmpl;
    settings_t& c = cfg_mut();
    c.workdir = f.root;
    c.velkdir = f.root + "/db";
    // The user running the benchmark stands in for both the server's and the database's owner.
    c.user = c.db_user = geteuid();
    c.group = c.db_group = getegid();
    c.log_flags = 0;
    c.log_hiwat = c.log_lowat = 0;
    proc().mode = run_mode::admin;
    make_work_dirs();
    set_server_files();
    lock_register_defaults();
    if (mkdir(c.velkdir.c_str(), 0755) != 0 || mkdir((c.velkdir + "/misc").c_str(), 0755) != 0)
        std::abort();
    // The only category, so it has index 0, as in the records and the header that write_file
    // makes.
    set_categories({"misc"});
    const char* env = std::getenv("VELKD_BENCH_RECORDS");
    f.records = env != nullptr ? std::atol(env) : 1000000;
    // A fixed seed gives the same records and queries on each run with the same record count, so
    // results can be compared.
    std::mt19937 rng(12345);
    write_file(c.fuzzy_path, f.records, rng);
}

// Goes through the prepared queries in turn, starting over after the last, so the time is an
// average over different places in the bucket.
void BM_fuzzy_search(benchmark::State& state) {
    const std::vector<query>& qs = fx().queries;
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const query& q = qs[i++ % qs.size()];
        match_list m = fuzzy_search(QUERY_TRACKS, q.offsets, q.length);
        found += m.size();
        benchmark::DoNotOptimize(m.data());
    }
    state.counters["records"] = static_cast<double>(fx().records);
    // kAvgIterations divides the total found by the number of iterations, one query each.
    state.counters["matches/query"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// Reads the same queries in the same turn as BM_fuzzy_search, but only moves the bytes: nothing is
// decoded or compared.
void BM_raw_window_read(benchmark::State& state) {
    const std::vector<query>& qs = fx().queries;
    // Runs once, before the timed loop, so finding the bucket is not part of the result.
    const off_t start = [] {
        // Recomputed from the file so the two benchmarks agree.
        int fd = open(cfg().fuzzy_path.c_str(), O_RDONLY);
        unsigned char hdr[FUZZY_HEADER_SIZE];
        if (fd < 0 || pread(fd, hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) std::abort();
        close(fd);
        fuzzy_header h;
        fuzzy_header_decode(hdr, h);
        return static_cast<off_t>(FUZZY_HEADER_SIZE) + h.offsets[QUERY_TRACKS - 1];
    }();
    std::vector<unsigned char> buf(1 << 16);
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const query& q = qs[i++ % qs.size()];
        // Opening the file and reading its header are repeated for each query and so are timed.
        int fd = open(cfg().fuzzy_path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned char hdr[FUZZY_HEADER_SIZE];
        if (fd < 0 || read(fd, hdr, sizeof hdr) != static_cast<ssize_t>(sizeof hdr)) std::abort();
        lseek(fd, start, SEEK_SET);
        off_t left = q.window_end - start;
        while (left > 0) {
            // Reads pieces of up to 64 KiB and never past the window: 150000 bytes are asked for
            // as 65536, 65536 and 18928. Short reads are fine, since left drops by what really
            // came.
            ssize_t r = read(fd, buf.data(), static_cast<std::size_t>(std::min<off_t>(left, buf.size())));
            // End of file must stop the run too, or left would never reach zero.
            if (r <= 0) std::abort();
            left -= r;
        }
        close(fd);
        // The header counts as well, so the reported rate covers all bytes read in the loop.
        bytes += static_cast<std::int64_t>(FUZZY_HEADER_SIZE) + (q.window_end - start);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_fuzzy_search)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_window_read)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Checked before setup, so a mistyped option ends the program without building the hash file.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Must come before the benchmarks run, as they take their queries and file path from it.
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // Takes away the hash file, entries and work directories together; with ec a failure is
    // ignored instead of thrown.
    std::filesystem::remove_all(fx().root, ec);
    return 0;
}
