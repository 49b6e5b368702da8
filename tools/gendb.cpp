// velk-gendb: writes a synthetic database for trying out and measuring velkd.
//
//   velk-gendb [-s seed] [-c categories] [-a alias_percent] [-q queries]
//              [-e exact_sessions] [-x near_sessions] entries dbdir
//
// Writes `entries` entry files into `categories` category directories under
// dbdir (created if missing; existing entry files are never overwritten: a
// disc ID already on disk counts as a collision and is skipped). Entries
// look like discs: 1 to 99 tracks, mostly 8 to 16; the first track starts
// 150 to 200 frames in; tracks last 2 to 8 minutes; the disc length follows
// from the last track. A few per cent of the entries (-a, default 3) answer
// to a second disc ID, that of the same disc with every track starting a few
// seconds later, linked to the same file. Some titles carry Latin-1 letters.
// Disc IDs are computed by velkd's own discid_compute.
//
// Session scripts for bench/loadgen, one lookup session per line:
//   exact <category> <discid> <ntrks> <offset>... <nsecs>
//       a stored table of contents (also under alias IDs): the query must
//       answer 200 (or 210) and the entry is then read;
//   near <discid> <ntrks> <offset>... <nsecs>
//       a stored table of contents with every offset moved by a few frames,
//       under a disc ID that no entry has: the query goes to inexact
//       matching and must answer 211 (202 when no hash file is built).
//       A near miss is given up when 24 tries find only disc IDs in use, so
//       a large database gets somewhat fewer near lines than asked for.
// -q gives the number of lines of each script (default 10000), chosen
// uniformly from all entries written.
//
// The same seed gives the same database. Output on standard output: one
// summary line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/process.h"
#include "db/discid.h"
#include "db/entry.h"

namespace {

const char* const CATEGORY_NAMES[] = {"rock", "misc", "classical", "jazz", "folk", "blues",
                                      "country", "soundtrack", "newage", "reggae", "data"};
constexpr int NAMED_CATEGORIES = sizeof CATEGORY_NAMES / sizeof CATEGORY_NAMES[0];
constexpr int MAX_CATEGORIES = 50;  // the most velkd takes from a database directory
constexpr long MAX_DISC_SECONDS = 32000;  // below the 16-bit limit of the entry format

// Words for titles; about one title in ten takes a Latin-1 word.
const char* const WORDS[] = {
    "Morning", "Road",   "Light",  "Rain",    "Song",     "Night",  "River",   "Home",
    "Dust",    "Glass",  "Letter", "Station", "Window",   "Field",  "Fire",    "Shadow",
    "Bridge",  "Harvest", "Signal", "Lullaby", "Crossing", "Echo",   "Summer",  "Ghost",
    "Engine",  "Blue",   "Silver", "Paper",   "Winter",   "Harbour", "Orchard", "Lantern",
};
const char* const LATIN1_WORDS[] = {
    "Caf\xe9", "Gar\xe7on", "M\xfcller", "Se\xf1or", "Stra\xdf" "e", "\xc9t\xe9", "Ni\xf1" "a",
    "K\xf8" "benhavn", "Fa\xe7" "ade", "\xc5sa", "D\xe9" "but", "Bj\xf6rn", "S\xe3o Paulo",
};
const char* const ARTISTS[] = {
    "The Amber Foxes", "Copper Kites",     "Hollow Rivers", "Tamsin Rook",  "Odile Varga",
    "Henrik Salo",     "The Quiet Engines", "Priya Anand",  "Iron Sparrows", "Lena Sturm",
    "Kofi Mensah",     "Velvet Bells",     "Northern Ferns", "Joss Merriweather",
};
const char* const CLIENTS[] = {"cdspin 2.6", "tagger 1.3", "discplay 0.9", "ripper 3.1.4"};

struct options {
    unsigned long long seed = 1;
    int categories = NAMED_CATEGORIES;
    int alias_percent = 3;
    long queries = 10000;
    std::string exact_path, near_path;
    long entries = 0;
    std::string dbdir;
};

struct toc {
    int n = 0;
    long offsets[DB_MAX_TRACKS] = {};
    long nsecs = 0;
};

// A session line's data: which entry and under which disc ID.
struct sample {
    int category = 0;
    std::uint32_t id = 0;
    toc t;
};

std::uint32_t toc_id(const toc& t) { return discid_compute(t.offsets, t.n, t.nsecs); }

std::string category_name(int i) {
    if (i < NAMED_CATEGORIES) return CATEGORY_NAMES[i];
    return "cat" + std::to_string(i + 1);
}

class generator {
public:
    explicit generator(const options& o) : o_(o), rng_(o.seed) {}
    int run();

private:
    int track_count();
    toc make_toc();
    std::string title_words(int min, int max);
    std::string entry_text(const toc& t, const std::vector<std::uint32_t>& ids);
    bool write_entry(const std::string& path, const std::string& text);
    void keep_sample(std::vector<sample>& reservoir, long seen, const sample& s);
    bool near_miss(const toc& base, toc& out, std::uint32_t& id);
    bool write_sessions();

    long uniform(long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng_); }
    bool chance(int percent) { return uniform(0, 99) < percent; }

    const options& o_;
    std::mt19937_64 rng_;
    std::unordered_set<std::uint32_t> used_;  // every disc ID on disk, in any category
    std::vector<sample> exact_, near_;
    long written_ = 0, collisions_ = 0, aliases_ = 0, link_failures_ = 0;
};

// Mostly 8 to 16 tracks, with tails down to singles and up to 99.
int track_count_from(double u, double v) {
    if (u < 0.80) return 8 + static_cast<int>(v * 9);    // 8..16
    if (u < 0.90) return 1 + static_cast<int>(v * 7);    // 1..7
    if (u < 0.98) return 17 + static_cast<int>(v * 13);  // 17..29
    return 30 + static_cast<int>(v * 70);                // 30..99
}

int generator::track_count() {
    std::uniform_real_distribution<double> d(0.0, 1.0);
    const double u = d(rng_);
    const int n = track_count_from(u, d(rng_));
    return n > DB_MAX_TRACKS ? DB_MAX_TRACKS : n;
}

toc generator::make_toc() {
    toc t;
    t.n = track_count();
    // Tracks of 2 to 8 minutes, shorter when many of them would not fit.
    long max_track = 8 * 60 * 75;
    const long fit = (MAX_DISC_SECONDS - 10) * 75 / t.n;
    if (fit < max_track) max_track = fit;
    long at = uniform(150, 200);
    for (int i = 0; i < t.n; i++) {
        t.offsets[i] = at;
        at += uniform(2 * 60 * 75, max_track);
    }
    t.nsecs = at / 75;  // the end of the last track
    return t;
}

std::string generator::title_words(int min, int max) {
    const long count = uniform(min, max);
    std::string s;
    for (long i = 0; i < count; i++) {
        if (i > 0) s += ' ';
        if (chance(10)) s += LATIN1_WORDS[uniform(0, sizeof LATIN1_WORDS / sizeof LATIN1_WORDS[0] - 1)];
        else s += WORDS[uniform(0, sizeof WORDS / sizeof WORDS[0] - 1)];
    }
    return s;
}

std::string generator::entry_text(const toc& t, const std::vector<std::uint32_t>& ids) {
    char buf[128];
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (int i = 0; i < t.n; i++) {
        std::snprintf(buf, sizeof buf, "#\t%ld\n", t.offsets[i]);
        e += buf;
    }
    std::snprintf(buf, sizeof buf, "#\n# Disc length: %ld seconds\n#\n# Revision: %ld\n", t.nsecs,
                  uniform(0, 5));
    e += buf;
    std::snprintf(buf, sizeof buf, "# Processed by: velkd v%sPL%d %s\n", VELKD_VERSION, VELKD_PATCHLEVEL,
                  DB_PROCESSED_BY_NOTE);
    e += buf;
    e += std::string("# Submitted via: ") + CLIENTS[uniform(0, 3)] + "\n#\n";
    e += "DISCID=";
    for (std::size_t i = 0; i < ids.size(); i++) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%08" PRIx32 : ",%08" PRIx32, ids[i]);
        e += buf;
    }
    e += "\nDTITLE=";
    e += ARTISTS[uniform(0, sizeof ARTISTS / sizeof ARTISTS[0] - 1)];
    e += " / " + title_words(1, 4) + "\n";
    for (int i = 0; i < t.n; i++) {
        std::snprintf(buf, sizeof buf, "TTITLE%d=", i);
        e += buf + title_words(1, 5) + "\n";
    }
    if (chance(30)) {
        std::snprintf(buf, sizeof buf, "EXTD= YEAR: %ld ID3G: %ld\n", uniform(1960, 2005), uniform(0, 125));
        e += buf;
    } else {
        e += "EXTD=\n";
    }
    const bool ext = chance(5);
    for (int i = 0; i < t.n; i++) {
        std::snprintf(buf, sizeof buf, "EXTT%d=", i);
        e += buf;
        if (ext) e += "Recorded " + title_words(1, 2);
        e += "\n";
    }
    e += "PLAYORDER=\n";
    return e;
}

bool generator::write_entry(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !ok) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

// Reservoir sampling: every entry seen has the same chance to be kept.
void generator::keep_sample(std::vector<sample>& reservoir, long seen, const sample& s) {
    if (static_cast<long>(reservoir.size()) < o_.queries) {
        reservoir.push_back(s);
        return;
    }
    const long j = uniform(0, seen - 1);
    if (j < o_.queries) reservoir[static_cast<std::size_t>(j)] = s;
}

// The table of contents moved by a few frames, under a disc ID no entry has.
bool generator::near_miss(const toc& base, toc& out, std::uint32_t& id) {
    // In a large database most nearby tables of contents have disc IDs that
    // are taken, so the moves grow a little with each attempt (at most 49
    // frames, under a second).
    for (int attempt = 0; attempt < 24; attempt++) {
        out = base;
        const long spread = 3 + attempt * 2;
        long prev = 0;
        for (int i = 0; i < out.n; i++) {
            long o = base.offsets[i] + uniform(-spread, spread);
            if (o <= prev) o = prev + 1;
            out.offsets[i] = o;
            prev = o;
        }
        out.nsecs = base.nsecs + uniform(0, 2);
        if (out.offsets[out.n - 1] / 75 > out.nsecs) out.nsecs = out.offsets[out.n - 1] / 75;
        id = toc_id(out);
        if (used_.count(id) == 0) return true;
    }
    return false;
}

bool write_script(const std::string& path, const std::vector<sample>& lines, bool exact) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "velk-gendb: can't write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    for (const sample& s : lines) {
        if (exact) std::fprintf(f, "exact %s %08" PRIx32 " %d", category_name(s.category).c_str(), s.id, s.t.n);
        else std::fprintf(f, "near %08" PRIx32 " %d", s.id, s.t.n);
        for (int i = 0; i < s.t.n; i++) std::fprintf(f, " %ld", s.t.offsets[i]);
        std::fprintf(f, " %ld\n", s.t.nsecs);
    }
    const bool ok = std::fclose(f) == 0;
    if (!ok) std::fprintf(stderr, "velk-gendb: can't write %s\n", path.c_str());
    return ok;
}

bool generator::write_sessions() {
    // Near misses of the sampled entries; their disc IDs are checked against
    // the whole database, so they are made after it is complete.
    std::vector<sample> near;
    for (const sample& s : near_) {
        sample m;
        if (near_miss(s.t, m.t, m.id)) near.push_back(m);
    }
    bool ok = true;
    if (!o_.exact_path.empty()) ok = write_script(o_.exact_path, exact_, true) && ok;
    if (!o_.near_path.empty()) ok = write_script(o_.near_path, near, false) && ok;
    return ok;
}

int generator::run() {
    if (mkdir(o_.dbdir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "velk-gendb: can't make %s: %s\n", o_.dbdir.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<std::string> dirs;
    for (int c = 0; c < o_.categories; c++) {
        dirs.push_back(o_.dbdir + "/" + category_name(c));
        if (mkdir(dirs.back().c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "velk-gendb: can't make %s: %s\n", dirs.back().c_str(), std::strerror(errno));
            return 1;
        }
    }
    used_.reserve(static_cast<std::size_t>(o_.entries) * 2);
    // Categories are not equally full: the first ones take more entries.
    std::vector<double> weights;
    for (int c = 0; c < o_.categories; c++) weights.push_back(1.0 / (1.0 + c * 0.15));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());

    char name[16];
    const long max_attempts = o_.entries * 4 + 1000;
    for (long attempt = 0; written_ < o_.entries && attempt < max_attempts; attempt++) {
        const int cat = pick(rng_);
        sample s;
        s.category = cat;
        s.t = make_toc();
        s.id = toc_id(s.t);
        if (used_.count(s.id) != 0) {
            collisions_++;
            continue;
        }
        // Another pressing of the same disc: every track a few seconds later.
        std::vector<std::uint32_t> ids{s.id};
        sample alias;
        bool has_alias = false;
        if (chance(o_.alias_percent)) {
            alias = s;
            const long shift = uniform(2, 4) * 75;
            for (int i = 0; i < alias.t.n; i++) alias.t.offsets[i] += shift;
            if (alias.t.offsets[alias.t.n - 1] / 75 <= alias.t.nsecs) {
                alias.id = toc_id(alias.t);
                has_alias = alias.id != s.id && used_.count(alias.id) == 0;
            }
            if (has_alias) ids.push_back(alias.id);
        }
        if (ids.size() == 2 && ids[1] < ids[0]) std::swap(ids[0], ids[1]);
        std::snprintf(name, sizeof name, "%08" PRIx32, s.id);
        const std::string path = dirs[static_cast<std::size_t>(cat)] + "/" + name;
        if (!write_entry(path, entry_text(s.t, ids))) {
            if (errno == EEXIST) {  // left by an earlier run
                used_.insert(s.id);
                collisions_++;
                continue;
            }
            std::fprintf(stderr, "velk-gendb: can't write %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        used_.insert(s.id);
        written_++;
        sample query = s;
        if (has_alias) {
            std::snprintf(name, sizeof name, "%08" PRIx32, alias.id);
            const std::string apath = dirs[static_cast<std::size_t>(cat)] + "/" + name;
            if (link(path.c_str(), apath.c_str()) == 0) {
                used_.insert(alias.id);
                aliases_++;
                // Half of the exact sessions for such a disc ask under the
                // alias, when the shifted table is still close enough for the
                // default fuzzy_factor 900 and fuzzy_div 4: two segments differ
                // by the shift, so 2 x shift / (n + 1) must be at most 225.
                const long shift = alias.t.offsets[0] - s.t.offsets[0];
                if (2 * shift / (s.t.n + 1) <= 900 / 4 && chance(50)) query = alias;
            } else {
                link_failures_++;
            }
        }
        keep_sample(exact_, written_, query);
        keep_sample(near_, written_, s);
    }
    if (!write_sessions()) return 1;
    std::printf("velk-gendb: %ld entries in %d categories, %ld alias links, %ld collisions skipped, "
                "%ld link failures\n",
                written_, o_.categories, aliases_, collisions_, link_failures_);
    return written_ == o_.entries ? 0 : 1;
}

bool parse_long(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: velk-gendb [-s seed] [-c categories] [-a alias_percent] [-q queries]\n"
                 "                  [-e exact_sessions] [-x near_sessions] entries dbdir\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    int opt;
    long v = 0;
    while ((opt = getopt(argc, argv, "s:c:a:q:e:x:")) != -1) {
        switch (opt) {
            case 's':
                if (!parse_long(optarg, 0, 0x7fffffffL, v)) return usage();
                o.seed = static_cast<unsigned long long>(v);
                break;
            case 'c':
                if (!parse_long(optarg, 1, MAX_CATEGORIES, v)) return usage();
                o.categories = static_cast<int>(v);
                break;
            case 'a':
                if (!parse_long(optarg, 0, 100, v)) return usage();
                o.alias_percent = static_cast<int>(v);
                break;
            case 'q':
                if (!parse_long(optarg, 0, 10000000, v)) return usage();
                o.queries = v;
                break;
            case 'e': o.exact_path = optarg; break;
            case 'x': o.near_path = optarg; break;
            default: return usage();
        }
    }
    if (argc - optind != 2 || !parse_long(argv[optind], 1, 50000000, o.entries)) return usage();
    o.dbdir = argv[optind + 1];
    generator g(o);
    return g.run();
}
