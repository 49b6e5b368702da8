// The quick scan of an entry for its table of contents (db_quick_toc).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/entry_syntax.h"

using namespace entry_syntax;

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
                    if (!parse_hex_fixed(q, 8, id)) return false;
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
