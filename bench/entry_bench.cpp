// Entry reader throughput: db_read_entry over an in-memory 15-track entry
// (a typical disc) and the 99-track fixture, reported in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "db/discid.h"
#include "db/entry.h"

namespace {

// Builds the text line by line from one running offset, so the track list, disc length and DISCID
// line agree with each other. The offsets go 182, 13182, 27159 and so on.
std::string fifteen_track_entry() {
    long offsets[15];
    long off = 182;
    std::string toc;
    for (int i = 0; i < 15; i++) {
        offsets[i] = off;
        toc += "#\t" + std::to_string(off) + "\n";
        off += 13000 + 977 * i;  // three to five minutes a track
    }
    // off has moved past the last track by now: 297767 frames at 75 a second, plus 2, gives 3972
    // seconds.
    long secs = off / 75 + 2;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", discid_compute(offsets, 15, secs));
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n" + toc +
                    "#\n# Disc length: " + std::to_string(secs) +
                    " seconds\n#\n# Revision: 3\n# Submitted via: benchclient 2.1\n#\n";
    e += std::string("DISCID=") + id + "\n";
    e += "DTITLE=The Example Ensemble / Songs From The Long Hall\n";
    // The \xe9 byte is an accented e in Latin-1 and not valid UTF-8 here, so the titles are not
    // plain ASCII.
    for (int i = 0; i < 15; i++)
        e += "TTITLE" + std::to_string(i) + "=Track number " + std::to_string(i + 1) +
             " of the evening, caf\xe9 version\n";
    e += "EXTD=Recorded live over two nights. YEAR: 1998 ID3G: 17\n";
    for (int i = 0; i < 15; i++) e += "EXTT" + std::to_string(i) + "=\n";
    e += "PLAYORDER=\n";
    return e;
}

// Binary mode keeps the bytes as stored; a file that can't be opened gives an empty string.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VELKD_FIXTURES) + "/entries/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void read_entries(benchmark::State& state, const std::string& text) {
    char reason[DB_REASON_SIZE];
    for (auto _ : state) {
        // Each pass needs a fresh stream, as reading uses it up; opening and closing it are timed
        // too. Mode "r" never writes, which makes the const_cast harmless.
        std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        db_entry_ptr e = db_read_entry(f, reason, 0).entry;
        std::fclose(f);
        // SkipWithError does not end the loop by itself, so the break is needed.
        if (!e) {
            state.SkipWithError(reason);
            break;
        }
        benchmark::DoNotOptimize(e.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadEntry15(benchmark::State& state) { read_entries(state, fifteen_track_entry()); }
void BM_ReadEntry99(benchmark::State& state) { read_entries(state, fixture("good_99_tracks.txt")); }

}  // namespace

BENCHMARK(BM_ReadEntry15);
BENCHMARK(BM_ReadEntry99);
BENCHMARK_MAIN();
