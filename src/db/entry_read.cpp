// The entry reader: line intake, keyword recognition, section order, storing
// lines, the end-of-entry checks and normalisation, and draining a rejected
// entry so that the input stays in step.
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/conn.h"
#include "core/format.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/entry_store.h"

namespace {

constexpr int MAX_TRACK_NUMBER = DB_MAX_TRACKS - 1;
constexpr long MAX_DISC_LENGTH = 32767;  // the length is kept in 16 bits

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_space(const char* p) {
    while (is_space(*p)) p++;
    return p;
}

// A decimal integer with optional sign at p, saturated to the range of int32.
// False when there is no digit.
bool read_decimal(const char* p, long& out) {
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!is_digit(*p)) return false;
    long long v = 0;
    for (; is_digit(*p); p++) {
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    out = static_cast<long>(v);
    return true;
}

// "optional white space, <label>, optional white space, a decimal number".
template <std::size_t N>
bool labelled_number(const char* text, const char (&label)[N], long& out) {
    const char* p = skip_space(text);
    if (*p != label[0] || std::strncmp(p, label, N - 1) != 0) return false;
    return read_decimal(skip_space(p + N - 1), out);
}

[[gnu::always_inline]] inline bool starts_with(const char* s, const char* prefix) {
    for (; *prefix != '\0'; s++, prefix++) {
        if (*s != *prefix) return false;
    }
    return true;
}

constexpr const char* HEADER_MARK = " qorn";
constexpr const char* TOC_MARK = " Track frame offsets:";
constexpr const char* SUBMITTER_MARK = " Submitted via:";
constexpr const char* PROCESSED_MARK = " Processed by:";

struct keyword_line {
    int section = -1;
    int track = 0;
    const char* value = nullptr;
};

// Lengths of the match keys and prefixes of entry_keywords, and for each
// byte the first row whose key begins with it (DB_SECTION_COUNT for none).
struct keyword_lengths {
    std::size_t key[DB_SECTION_COUNT];
    std::size_t prefix[DB_SECTION_COUNT];
    int first_row[256];
    keyword_lengths() {
        for (int& r : first_row) r = DB_SECTION_COUNT;
        for (int k = DB_SECTION_COUNT - 1; k >= 0; k--) {
            key[k] = std::strlen(entry_keywords[k].key);
            prefix[k] = std::strlen(entry_keywords[k].prefix);
            first_row[static_cast<unsigned char>(entry_keywords[k].key[0])] = k;
        }
    }
};

// Keyword recognition: the first row whose match key begins the line decides.
// No match key begins another, so at most one row can match.
[[gnu::always_inline]] inline bool recognize(const char* line, keyword_line& kl) {
    static const keyword_lengths lengths;
    for (int k = lengths.first_row[static_cast<unsigned char>(line[0])]; k < DB_SECTION_COUNT; k++) {
        const entry_keyword& kw = entry_keywords[k];
        if (line[0] != kw.key[0] || !starts_with(line + 1, kw.key + 1)) continue;
        if (!kw.numbered) {
            if (!starts_with(line, kw.prefix)) return false;
            kl = {k, 0, line + lengths.prefix[k]};
            return true;
        }
        // Plain decimal: no sign, no blank, no leading zero.
        const char* p = line + lengths.key[k];
        const char* d = p;
        while (is_digit(*d)) d++;
        std::size_t ndig = static_cast<std::size_t>(d - p);
        if (ndig == 0 || ndig > 9 || (*p == '0' && ndig > 1) || *d != '=') return false;
        long n = 0;
        for (const char* q = p; q < d; q++) n = n * 10 + (*q - '0');
        kl = {k, static_cast<int>(n), d + 1};
        return true;
    }
    return false;
}

// The bytes is_legal_input permits: 0x20-0x7E, TAB, LF, VT, CR and 0xA0-0xFF;
// without CR for the quick scan, which leaves line ends in CR LF to the reader.
struct byte_table {
    bool ok[256] = {};
    constexpr explicit byte_table(bool cr) {
        for (int b = 0x20; b <= 0x7E; b++) ok[b] = true;
        for (int b = 0xA0; b <= 0xFF; b++) ok[b] = true;
        ok[0x09] = ok[0x0A] = ok[0x0B] = true;
        ok[0x0D] = cr;
    }
};
constexpr byte_table legal_bytes(true);
constexpr byte_table quick_bytes(false);

// True when every byte of text[0..n) is in the table; with ends, also
// stores the position of every line feed there (false when there are more
// than max). Sixteen bytes at a time where the vector unit allows: a block
// passes at once when every byte is printable ASCII (0x20-0x7E), TAB, LF, VT
// or 0xA0-0xFF, which both tables permit; any other block, and the last few
// bytes, go byte by byte.
bool scan_bytes(const byte_table& t, const char* text, std::size_t n, std::uint32_t* ends = nullptr,
                int max = 0, int* count = nullptr) {
    int found = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi8(0x1F), hi = _mm_set1_epi8(0x7F);
    const __m128i latin = _mm_set1_epi8(static_cast<char>(0x9F)), zero = _mm_setzero_si128();
    const __m128i tab = _mm_set1_epi8(0x08), vt = _mm_set1_epi8(0x0C), lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // As signed bytes: 0x20-0x7E is 32..126, 0xA0-0xFF is -96..-1, TAB to VT is 9..11.
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi));
        const __m128i high = _mm_and_si128(_mm_cmpgt_epi8(v, latin), _mm_cmplt_epi8(v, zero));
        const __m128i ctrl = _mm_and_si128(_mm_cmpgt_epi8(v, tab), _mm_cmplt_epi8(v, vt));
        const __m128i ok = _mm_or_si128(_mm_or_si128(ascii, high), ctrl);
        if (_mm_movemask_epi8(ok) != 0xFFFF) {
            for (std::size_t j = i; j < i + 16; j++) {
                if (!t.ok[static_cast<unsigned char>(text[j])]) return false;
            }
        }
        if (ends == nullptr) continue;
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        for (; m != 0; m &= m - 1) {
            if (found == max) return false;
            ends[found++] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(__builtin_ctz(m));
        }
    }
#endif
    for (; i < n; i++) {
        if (!t.ok[static_cast<unsigned char>(text[i])]) return false;
        if (ends != nullptr && text[i] == '\n') {
            if (found == max) return false;
            ends[found++] = static_cast<std::uint32_t>(i);
        }
    }
    if (count != nullptr) *count = found;
    return true;
}

// A descriptor read through the caller's buffer.
struct fd_input {
    int fd;
    char* buf;
    std::size_t size;
    std::size_t pos, end;
    bool done;  // end of file or a read error
};

class reader {
public:
    reader(std::FILE* in, char* reason, unsigned mode) : in_(in), reason_(reason), mode_(mode) {}
    reader(fd_input* fd, char* reason, unsigned mode) : fd_(fd), reason_(reason), mode_(mode) {}
    ~reader() { entry_store_release(store_); }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    db_entry_ptr run();

private:
    bool next_line();
    bool next_fd_line();
    bool from_connection() const { return (mode_ & DBR_CONNECTION) != 0; }
    bool playorder_reached() const { return cur_ == SEC_PLAYORDER; }
    // With DBR_TOC_ONLY the sections after the track titles are checked but
    // their lines are not kept.
    bool keeps_lines(int section) const {
        return (mode_ & DBR_TOC_ONLY) == 0 || section < SEC_EXTD;
    }

    // Records the reason and kind; returns nullptr for the caller to pass on.
    db_entry_ptr fail(db_err kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    db_entry_ptr fail_nomem(const char* text) { return fail(DB_ERR_NOMEM, "%s", text); }
    void drain();

    // Returns false with the failure recorded.
    bool take_line(const keyword_line& kl);
    bool store_numbered(const keyword_line& kl);
    bool store_discids(const char* value);
    bool finish();

    // The line texts of the entry live in store_ (see entry_store.h).
    list_head* new_string_list() { return entry_store_list(store_); }
    bool add_string(list_head* l, const char* text) { return add_string(l, text, std::strlen(text)); }
    bool add_string(list_head* l, const char* text, std::size_t n) {
        char* copy = entry_store_copy(store_, text, n);
        if (copy == nullptr) {
            fail_nomem("can't malloc list data");
            return false;
        }
        if (list_add_tail(l, reinterpret_cast<std::uintptr_t>(copy)) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
        return true;
    }

    std::FILE* in_ = nullptr;
    fd_input* fd_ = nullptr;
    char* reason_;
    unsigned mode_;
    db_entry_ptr e_;
    entry_store* store_ = nullptr;
    char line_[DB_LINE_SIZE];
    // Bytes in line_ before its first NUL (all of a piece read from a descriptor).
    std::size_t len_ = 0;
    std::size_t end_ = DB_LINE_SIZE - 1;  // where the last read put its terminating NUL
    bool has_nul_ = false;
    int line_no_ = 0;
    int cur_ = SEC_COMMENT;
    int track_ = 0;
    bool started_ = false;
};

// One line (or a piece of at most 255 bytes) into line_; false at end of input.
bool reader::next_line() {
    has_nul_ = false;
    if (from_connection()) {
        if (!read_line(line_, sizeof line_)) return false;
        // read_line stops only after a line feed or a full buffer; anything
        // shorter without a line feed held a NUL byte.
        std::size_t n = std::strlen(line_);
        has_nul_ = n < sizeof line_ - 1 && (n == 0 || line_[n - 1] != '\n');
        len_ = n;
        return true;
    }
    if (fd_ != nullptr) return next_fd_line();
    // fgets stops after a line feed, a full buffer or the end of input, and
    // does not say how many bytes it stored; a NUL byte may be among them.
    // The buffer holds no NUL but the one fgets writes (what the line before
    // left is overwritten with 1 here), so a piece that ends in its line feed
    // or fills the buffer holds no other NUL; only a piece cut short needs
    // the search for the last NUL.
    std::memset(line_, 1, end_ + 1);
    if (fgets_unlocked(line_, sizeof line_, in_) == nullptr) {
        end_ = sizeof line_ - 1;  // the buffer's contents are unknown now
        return false;
    }
    const std::size_t n = std::strlen(line_);
    end_ = n;
    if (n != sizeof line_ - 1 && (n == 0 || line_[n - 1] != '\n'))
        end_ = static_cast<std::size_t>(static_cast<const char*>(memrchr(line_, '\0', sizeof line_)) - line_);
    has_nul_ = end_ != n;
    len_ = n;
    return end_ > 0;
}

// The same pieces fgets makes of a stream of the same bytes: up to and
// including the first line feed, at most DB_LINE_SIZE - 1 bytes, or what is
// left at the end; a read error ends the input as it does for fgets.
bool reader::next_fd_line() {
    fd_input& in = *fd_;
    constexpr std::size_t max = sizeof line_ - 1;
    std::size_t n = 0;
    while (n < max) {
        if (in.pos == in.end) {
            if (in.done) break;
            ssize_t r;
            do r = ::read(in.fd, in.buf, in.size);
            while (r < 0 && errno == EINTR);
            if (r <= 0) {
                in.done = true;
                if (r < 0) return false;
                break;
            }
            in.pos = 0;
            in.end = static_cast<std::size_t>(r);
        }
        const char* src = in.buf + in.pos;
        std::size_t want = in.end - in.pos;
        if (want > max - n) want = max - n;
        const void* nl = std::memchr(src, '\n', want);
        const std::size_t take =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - src) + 1 : want;
        std::memcpy(line_ + n, src, take);
        n += take;
        in.pos += take;
        if (nl != nullptr) break;
    }
    line_[n] = '\0';
    // A NUL byte is left to the check of legal bytes, which counts all n.
    has_nul_ = false;
    len_ = n;
    return n > 0;
}

db_entry_ptr reader::fail(db_err kind, const char* fmt, ...) {
    if (reason_ != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        bounded_vformat(reason_, DB_REASON_SIZE, fmt, ap);
        va_end(ap);
    }
    db_set_errno(kind);
    e_.reset();
    return nullptr;
}

// Consumes the rest of a rejected entry. From the connection everything up to
// and including the terminator line goes, so that no entry line is taken for
// a command; from a file, lines up to and including the first line that is
// not a keyword line.
void reader::drain() {
    if ((mode_ & DBR_NO_DRAIN) != 0) return;
    keyword_line kl;
    while (next_line()) {
        if (from_connection() ? is_end_line(line_) : !recognize(line_, kl)) return;
    }
}

db_entry_ptr reader::run() {
    db_set_errno(DB_OK);
    if (reason_ != nullptr) reason_[0] = '\0';
    e_.reset(new (std::nothrow) db_entry);
    if (!e_) return fail_nomem("can't get memory for DB entry");
    store_ = entry_store_new();
    if (store_ == nullptr) return fail_nomem("can't get memory for DB entry");

    const int max_lines = cfg().post_lines;
    while (next_line()) {
        if (++line_no_ > max_lines) {
            fail(DB_ERR_INVALID, "too many lines in input, max %d", max_lines);
            drain();
            return nullptr;
        }
        if (has_nul_ || !scan_bytes(legal_bytes, line_, len_)) {
            fail(DB_ERR_INVALID, "garbage character on line %d", line_no_);
            drain();
            return nullptr;
        }
        if (line_[0] == '.' && is_end_line(line_)) {
            if (!from_connection()) return fail(DB_ERR_INVALID, "illegal input on line %d", line_no_);
            if (playorder_reached()) break;
            return fail(DB_ERR_INVALID, "unexpected end on line %d", line_no_);
        }
        // CR LF reads as LF. Every CR before the LF goes, so that a value
        // reads back the same after it has been written.
        std::size_t n = len_;
        if (n >= 2 && line_[n - 1] == '\n' && line_[n - 2] == '\r') {
            n--;
            while (n > 0 && line_[n - 1] == '\r') n--;
            line_[n] = '\n';
            line_[n + 1] = '\0';
            len_ = n + 1;
        }
        if (is_blank(line_, false)) {
            if (!started_) continue;
            if (!from_connection() && playorder_reached()) break;
            fail(DB_ERR_INVALID, "blank line in input on line %d", line_no_);
            drain();
            return nullptr;
        }
        keyword_line kl;
        if (!recognize(line_, kl)) {
            if (!from_connection() && playorder_reached()) break;
            if (!started_ && (mode_ & DBR_SKIP_LEADING) != 0) continue;
            fail(DB_ERR_INVALID, "unrecognized input on line %d", line_no_);
            drain();
            return nullptr;
        }
        if (!take_line(kl)) {
            drain();
            return nullptr;
        }
    }
    if (!finish()) return nullptr;
    return std::move(e_);
}

// Section order, then storing.
bool reader::take_line(const keyword_line& kl) {
    if (!started_ && (mode_ & DBR_SKIP_LEADING) != 0) line_no_ = 1;
    const int k = kl.section;
    if (kl.track > MAX_TRACK_NUMBER) {
        fail(DB_ERR_INVALID, "invalid numerical argument in %s on line %d", entry_keywords[cur_].name,
             line_no_);
        return false;
    }
    if (k < cur_) {
        if (k == SEC_COMMENT) return true;  // late comments are ignored
        fail(DB_ERR_INVALID, "missing expected %s on line %d", entry_keywords[cur_].name, line_no_);
        return false;
    }
    if (k > cur_) {
        if (k != cur_ + 1 || e_->sections[cur_] == nullptr) {
            fail(DB_ERR_INVALID, "missing expected %s on line %d", entry_keywords[cur_ + 1].name,
                 line_no_);
            return false;
        }
        cur_ = k;
    }
    list_head*& list = e_->sections[k];
    if (list == nullptr) {
        list = k == SEC_DISCID ? entry_number_list()
               : entry_keywords[k].numbered ? entry_track_list()
                                            : new_string_list();
        if (list == nullptr) {
            fail_nomem("can't malloc list head");
            return false;
        }
        track_ = 0;
    }
    if (k == SEC_COMMENT) started_ = true;
    if (entry_keywords[k].numbered) return store_numbered(kl);
    if (k == SEC_DISCID) return store_discids(kl.value);
    if (!keeps_lines(k)) return true;
    if (k == SEC_PLAYORDER) {
        while (list->count > 0) list_delete(list, list->first());
        return add_string(list, "\n");
    }
    return add_string(list, kl.value, len_ - static_cast<std::size_t>(kl.value - line_));
}

bool reader::store_numbered(const keyword_line& kl) {
    list_head* tracks = e_->sections[kl.section];
    const int n = kl.track;
    bool same_track = false;
    bool new_track = false;
    if (tracks->count == 0) {
        new_track = n == 0;
    } else if (n == track_) {
        same_track = true;
    } else if (n == track_ + 1) {
        new_track = true;
    }
    if (!same_track && !new_track) {
        fail(DB_ERR_INVALID, "unexpected track # `%d' in %s on line %d", n,
             entry_keywords[kl.section].name, line_no_);
        return false;
    }
    if (kl.section == SEC_EXTT && !is_blank(kl.value, false)) e_->flags |= EF_EXT_DATA;
    const bool keep = keeps_lines(kl.section);
    list_head* target = same_track && keep ? entry_track(tracks->last()) : nullptr;
    if (new_track) {
        if (keep) {
            target = new_string_list();
            if (target == nullptr) {
                fail_nomem("can't malloc list head");
                return false;
            }
        }
        if (list_add_tail(tracks, reinterpret_cast<std::uintptr_t>(target)) == nullptr) {
            list_free(target);
            fail_nomem("can't malloc list entry");
            return false;
        }
        track_ = n;
    }
    return !keep || add_string(target, kl.value, len_ - static_cast<std::size_t>(kl.value - line_));
}

// A comma-separated list of disc IDs, each in a field of eight characters.
bool reader::store_discids(const char* value) {
    list_head* ids = e_->sections[SEC_DISCID];
    const std::size_t len = std::strlen(value);
    std::size_t pos = 0;
    for (;;) {
        if (len - pos < 8) break;
        const char* p = skip_space(value + pos);
        std::uint32_t id = 0;
        int digits = 0;
        for (; digits < 8; digits++, p++) {
            const int v = hex_value(*p);
            if (v < 0) break;
            id = (id << 4) | static_cast<std::uint32_t>(v);
        }
        if (digits == 0) break;
        pos += 8;
        const char c = value[pos];
        if (c != ',' && c != '\n' && c != '\0') break;
        if (list_find(ids, id) != nullptr) {
            fail(DB_ERR_INVALID, "duplicate disc ID on line %d", line_no_);
            return false;
        }
        if (list_add_cur(ids, id) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
        if (c != ',') return true;
        pos++;
    }
    fail(DB_ERR_INVALID, "bad disc ID on line %d", line_no_);
    return false;
}

// " Processed by: velkd v<version>PL<patch level> <note>\n", made once.
const char* processed_mark() {
    static char mark[DB_LINE_SIZE];
    if (mark[0] == '\0')
        bounded_format(mark, sizeof mark, "%s velkd v%sPL%d %s\n", PROCESSED_MARK, VELKD_VERSION,
                       VELKD_PATCHLEVEL, DB_PROCESSED_BY_NOTE);
    return mark;
}

// Two words after the submitter mark.
bool submitter_words(const char* text, std::string& client, std::string& version) {
    const char* p = skip_space(text + std::strlen(SUBMITTER_MARK));
    const char* q = p;
    while (*q != '\0' && !is_space(*q)) q++;
    client.assign(p, q);
    p = skip_space(q);
    q = p;
    while (*q != '\0' && !is_space(*q)) q++;
    version.assign(p, q);
    return !client.empty() && !version.empty();
}

// The end-of-entry checks; they also bring the comment block into its
// normal form.
bool reader::finish() {
    db_entry& e = *e_;
    if (!playorder_reached()) {
        fail(DB_ERR_INVALID, "unexpected end on line %d", line_no_);
        return false;
    }
    list_head* com = e.sections[SEC_COMMENT];
    if (!starts_with(entry_line(com->first()), HEADER_MARK)) {
        fail(DB_ERR_INVALID, "missing header");
        return false;
    }

    // Revision: the last revision comment wins; earlier ones go.
    list_entry* rev = nullptr;
    for (list_entry* c = com->last(); c != com->head();) {
        list_entry* prev = c->prev;
        long v = 0;
        if (labelled_number(entry_line(c), "Revision:", v)) {
            if (rev == nullptr) {
                if (v < -1) {
                    fail(DB_ERR_INVALID, "revision in comments less 0 (%ld)", v);
                    return false;
                }
                e.revision = static_cast<std::int32_t>(v);
                e.flags |= EF_REVISION;
                rev = c;
            } else {
                list_delete(com, c);
                e.flags &= static_cast<std::uint8_t>(~EF_REVISION);
            }
        }
        c = prev;
    }
    if (rev == nullptr) {
        char text[64];
        bounded_format(text, sizeof text, " Revision: %d\n", 1);
        if (!add_string(com, text)) return false;
        e.revision = 1;
        rev = com->last();
    }

    // Submitter: the last submitter comment counts; earlier ones go.
    list_entry* sub = nullptr;
    for (list_entry* c = com->last(); c != com->head(); c = c->prev) {
        if (starts_with(entry_line(c), SUBMITTER_MARK)) {
            sub = c;
            break;
        }
    }
    const bool check_client = (mode_ & DBR_CHECK_CLIENT) != 0;
    if (sub == nullptr) {
        if ((mode_ & DBR_NEED_SUBMITTER) != 0 ||
            (check_client && ck_client_perms("", "", IF_SUBMIT_MAIL) != 0)) {
            fail(DB_ERR_INVALID, "missing submitter in comments");
            return false;
        }
    } else {
        std::string client, version;
        if (!submitter_words(entry_line(sub), client, version)) {
            fail(DB_ERR_INVALID, "invalid submitter definition");
            return false;
        }
        if (check_client && ck_client_perms(client.c_str(), version.c_str(), IF_SUBMIT_MAIL) != 0) {
            fail(DB_ERR_INVALID, "unauthorized client/revision: %s %s", client.c_str(), version.c_str());
            return false;
        }
        e.flags |= EF_SUBMITTER;
        for (list_entry* c = sub->prev; c != com->head();) {
            list_entry* prev = c->prev;
            if (starts_with(entry_line(c), SUBMITTER_MARK)) {
                list_delete(com, c);
                e.flags &= static_cast<std::uint8_t>(~EF_SUBMITTER);
            }
            c = prev;
        }
    }

    // Processed-by: one fresh mark directly after the revision comment.
    for (list_entry* c = com->first(); c != com->head();) {
        list_entry* next = c->next;
        if (starts_with(entry_line(c), PROCESSED_MARK)) list_delete(com, c);
        c = next;
    }
    {
        char* copy = entry_store_copy(store_, processed_mark(), std::strlen(processed_mark()));
        if (copy == nullptr) {
            fail_nomem("can't malloc list data");
            return false;
        }
        com->cur = rev->next;
        if (list_add_cur(com, reinterpret_cast<std::uintptr_t>(copy)) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
    }
    if (!is_blank(entry_line(com->last()), false) && !add_string(com, "\n")) return false;

    // Disc length: the first one counts; later ones go. They go before the
    // offsets are read, so that the offsets come from the comment block as it
    // is stored: a deleted line that ended the offset run must not let the
    // next read find more offsets than this one did.
    bool have_length = false;
    long length = 0;
    for (list_entry* c = com->first(); c != com->head();) {
        list_entry* next = c->next;
        long v = 0;
        if (labelled_number(entry_line(c), "Disc length:", v)) {
            if (!have_length) {
                have_length = true;
                length = v;
            } else {
                list_delete(com, c);
            }
        }
        c = next;
    }

    // Table of contents.
    list_entry* toc = com->first();
    while (toc != com->head() && !starts_with(entry_line(toc), TOC_MARK)) toc = toc->next;
    if (toc == com->head()) {
        fail(DB_ERR_INVALID, "missing TOC information in comments");
        return false;
    }
    int count = 0;
    for (list_entry* c = toc->next; c != com->head(); c = c->next) {
        long off = 0;
        if (!read_decimal(skip_space(entry_line(c)), off)) break;
        if (count == DB_MAX_TRACKS) {
            fail(DB_ERR_INVALID, "too many track offsets in comments (%d), max %d", DB_MAX_TRACKS,
                 DB_MAX_TRACKS);
            return false;
        }
        if (off <= 0) {
            fail(DB_ERR_INVALID, "negative or zero offset (%ld) in comments", off);
            return false;
        }
        if (count > 0 && off <= e.offsets[count - 1]) {
            fail(DB_ERR_INVALID, "offset (%ld) less than or equal to previous offset (%d) in comments",
                 off, e.offsets[count - 1]);
            return false;
        }
        e.offsets[count++] = static_cast<std::int32_t>(off);
    }
    e.track_count = static_cast<std::int8_t>(count);

    if (!have_length) {
        fail(DB_ERR_INVALID, "missing disc length in comments");
        return false;
    }
    if (length <= 0) {
        fail(DB_ERR_INVALID, "disc length in comments less than or equal to 0 (%ld)", length);
        return false;
    }
    if (length > MAX_DISC_LENGTH) {
        fail(DB_ERR_INVALID, "disc length in comments too large (%ld)", length);
        return false;
    }
    e.disc_length = static_cast<std::int16_t>(length);
    if (count > 0 && e.offsets[count - 1] / 75 > length) {
        fail(DB_ERR_INVALID, "disc length in comments is too short (%ld)", length);
        return false;
    }

    // Disc IDs.
    const std::uint32_t id = db_discid(e);
    if (!db_has_discid(e, id)) {
        fail(DB_ERR_INVALID, "disc ID generated from track offsets (%08x) not found in %s",
             static_cast<unsigned>(id), entry_keywords[SEC_DISCID].name);
        return false;
    }
    const list_head* ids = e.sections[SEC_DISCID];
    for (const list_entry* d = ids->sentinel.next; d != &ids->sentinel; d = d->next) {
        if ((entry_discid(d) & 0xFFu) != static_cast<std::uint32_t>(count)) {
            fail(DB_ERR_INVALID, "invalid disc ID %08x in %s", static_cast<unsigned>(entry_discid(d)),
                 entry_keywords[SEC_DISCID].name);
            return false;
        }
    }

    // Fields.
    bool any_title = false;  // a TTITLE that is not empty
    for (int s = SEC_DTITLE; s < DB_SECTION_COUNT; s++) {
        const entry_keyword& kw = entry_keywords[s];
        int fields = 1;
        if (kw.numbered) {
            fields = e.sections[s]->count;
            if (fields != count) {
                fail(DB_ERR_INVALID, "# of %s fields (%d) does not match # of trks (%d)", kw.name, fields,
                     count);
                return false;
            }
        }
        if (s != SEC_DTITLE && s != SEC_TTITLE) continue;  // the only fields with content rules
        const list_head* l = e.sections[s];
        const list_entry* track = l->sentinel.next;
        for (int t = 0; t < fields; t++) {
            const list_head* lines = l;
            if (kw.numbered) {
                lines = entry_track(track);
                track = track->next;
            }
            const unsigned st = db_lines_status(lines, s, t);
            if (s == SEC_TTITLE && (st & FS_EMPTY) == 0) any_title = true;
            if (st == 0) continue;
            char name[32];
            if (kw.numbered) bounded_format(name, sizeof name, "%s %d", kw.name, t);
            else bounded_format(name, sizeof name, "%s", kw.name);
            if ((st & FS_PLACEHOLDER) != 0) {
                fail(DB_ERR_INVALID, "invalid %s", name);
                return false;
            }
            if (s == SEC_DTITLE && (st & FS_EMPTY) != 0) {
                fail(DB_ERR_INVALID, "empty %s", name);
                return false;
            }
        }
    }
    if (count > 1 && !any_title) {
        fail(DB_ERR_INVALID, "no valid %s in entry", entry_keywords[SEC_TTITLE].name);
        return false;
    }
    return true;
}

}  // namespace

db_entry_ptr db_read_entry(std::FILE* stream, char* reason, unsigned mode) {
    reader r(stream, reason, mode);
    return r.run();
}

db_entry_ptr db_read_entry_fd(const db_fd_input& input, char* reason, unsigned mode) {
    fd_input in{input.fd, input.buf, input.size, 0, input.filled, input.at_end};
    reader r(&in, reason, mode & ~DBR_CONNECTION);
    return r.run();
}

// The quick scan accepts only what the reader would accept with the same
// table of contents: the common form, with every line of a field on one
// line, and no line the reader's normalisation would remove or reorder
// where it could change what is read. Anything else is left to the reader.
namespace {

constexpr int QUICK_MAX_LINES = 640;
constexpr int QUICK_MAX_COMMENTS = 160;
constexpr std::size_t QUICK_COMMENT_BYTES = 8192;
constexpr int QUICK_MAX_IDS = 32;

// A submitter comment names a client and a version (two words after the mark).
bool two_words(const char* p) {
    p = skip_space(p);
    if (*p == '\0') return false;
    while (*p != '\0' && !is_space(*p)) p++;
    return *skip_space(p) != '\0';
}

// A comment line the reader may delete before it reads the offsets.
bool removable_comment(const char* text) {
    long v;
    return starts_with(text, PROCESSED_MARK) || starts_with(text, SUBMITTER_MARK) ||
           labelled_number(text, "Revision:", v) || labelled_number(text, "Disc length:", v);
}

// Status of a one-line field whose value (without its line end) is text[0..n).
unsigned one_line_status(const char* text, std::size_t n, int section, int track) {
    char copy[DB_LINE_SIZE];
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return db_text_status(copy, section, track);
}

}  // namespace

bool db_quick_toc(const char* data, std::size_t n, db_toc_info& out) {
    // Every line ends in a line feed, the last one too; no CR (lines in
    // CR LF are left to the reader).
    std::uint32_t ends[QUICK_MAX_LINES];
    int nlines = 0;
    if (n == 0 || data[n - 1] != '\n' || n > UINT32_MAX ||
        !scan_bytes(quick_bytes, data, n, ends, std::min(QUICK_MAX_LINES, cfg().post_lines), &nlines))
        return false;

    // Comment texts, each with its line end and a NUL, as the reader keeps them.
    char store[QUICK_COMMENT_BYTES];
    std::size_t stored = 0;
    const char* com[QUICK_MAX_COMMENTS];
    int ncom = 0;
    std::uint32_t ids[QUICK_MAX_IDS];
    int nids = 0;
    const char* title = nullptr;
    std::size_t title_len = 0;
    const char* ttitle[DB_MAX_TRACKS];
    std::size_t ttitle_len[DB_MAX_TRACKS];
    int ttracks = 0;
    int extt = 0;  // EXTT fields begun
    int extt_last = 0;

    int cur = SEC_COMMENT;
    bool seen[DB_SECTION_COUNT] = {};
    const char* p = data;
    for (int line = 0; line < nlines; line++) {
        const char* nl = data + ends[line];
        const std::size_t len = static_cast<std::size_t>(nl - p) + 1;
        if (len > DB_LINE_SIZE - 1) return false;
        // Every line ends in its line feed, which no key or number takes,
        // so recognition stops inside the line.
        keyword_line kl;
        if (!recognize(p, kl) || kl.track > MAX_TRACK_NUMBER) return false;
        const int k = kl.section;
        if (k < cur) return false;
        if (k > cur) {
            if (k != cur + 1 || !seen[cur]) return false;
            cur = k;
        }
        seen[k] = true;
        const std::size_t vlen = static_cast<std::size_t>(nl - kl.value);  // without the line end
        switch (k) {
            case SEC_COMMENT:
                if (ncom == QUICK_MAX_COMMENTS || stored + vlen + 2 > sizeof store) return false;
                std::memcpy(store + stored, kl.value, vlen + 1);
                store[stored + vlen + 1] = '\0';
                com[ncom++] = store + stored;
                stored += vlen + 2;
                break;
            case SEC_DISCID:
                for (const char* q = kl.value;; q++) {
                    std::uint32_t id = 0;
                    for (int j = 0; j < 8; j++) {
                        const int v = hex_value(q[j]);
                        if (v < 0) return false;
                        id = (id << 4) | static_cast<std::uint32_t>(v);
                    }
                    q += 8;
                    if (nids == QUICK_MAX_IDS) return false;
                    for (int i = 0; i < nids; i++) {
                        if (ids[i] == id) return false;
                    }
                    ids[nids++] = id;
                    if (*q == '\n') break;
                    if (*q != ',') return false;
                }
                break;
            case SEC_DTITLE:
                if (title != nullptr) return false;
                title = kl.value;
                title_len = vlen;
                break;
            case SEC_TTITLE:
                if (kl.track != ttracks) return false;
                ttitle[ttracks] = kl.value;
                ttitle_len[ttracks++] = vlen;
                break;
            case SEC_EXTT:
                if (extt == 0 ? kl.track != 0 : kl.track != extt_last && kl.track != extt_last + 1)
                    return false;
                if (extt == 0 || kl.track != extt_last) extt++;
                extt_last = kl.track;
                break;
            default:  // EXTD, PLAYORDER: not read further
                break;
        }
        p = nl + 1;
    }
    if (cur != SEC_PLAYORDER || !starts_with(com[0], HEADER_MARK)) return false;

    // The last revision comment counts, the last submitter comment must name
    // a client and a version, the first disc length counts.
    long v = 0;
    for (int i = ncom - 1; i >= 0; i--) {
        if (labelled_number(com[i], "Revision:", v)) {
            if (v < -1) return false;
            break;
        }
    }
    for (int i = ncom - 1; i >= 0; i--) {
        if (starts_with(com[i], SUBMITTER_MARK)) {
            if (!two_words(com[i] + std::strlen(SUBMITTER_MARK))) return false;
            break;
        }
    }
    bool have_length = false;
    long length = 0;
    for (int i = 0; i < ncom && !have_length; i++)
        have_length = labelled_number(com[i], "Disc length:", length);
    if (!have_length || length <= 0 || length > MAX_DISC_LENGTH) return false;

    int toc = 0;
    while (toc < ncom && !starts_with(com[toc], TOC_MARK)) toc++;
    if (toc == ncom) return false;
    int count = 0;
    long offsets[DB_MAX_TRACKS];
    for (int i = toc + 1; i < ncom; i++) {
        long off = 0;
        if (!read_decimal(skip_space(com[i]), off)) {
            if (removable_comment(com[i])) return false;  // the run might go on without it
            break;
        }
        if (count == DB_MAX_TRACKS || off <= 0 || (count > 0 && off <= offsets[count - 1])) return false;
        offsets[count++] = off;
    }
    if (count == 0 || offsets[count - 1] / 75 > length) return false;

    const std::uint32_t id = discid_compute(offsets, count, length);
    bool found = false;
    for (int i = 0; i < nids; i++) {
        if ((ids[i] & 0xFFu) != static_cast<std::uint32_t>(count)) return false;
        found = found || ids[i] == id;
    }
    if (!found || ttracks != count || extt != count) return false;

    if (one_line_status(title, title_len, SEC_DTITLE, 0) != 0) return false;
    bool any_title = false;
    for (int t = 0; t < count; t++) {
        const unsigned st = one_line_status(ttitle[t], ttitle_len[t], SEC_TTITLE, t);
        if ((st & FS_PLACEHOLDER) != 0) return false;
        any_title = any_title || (st & FS_EMPTY) == 0;
    }
    if (count > 1 && !any_title) return false;

    out.track_count = count;
    for (int i = 0; i < count; i++) out.offsets[i] = static_cast<std::int32_t>(offsets[i]);
    out.disc_length = static_cast<std::int16_t>(length);
    out.title = title;
    out.title_len = title_len;
    return true;
}
