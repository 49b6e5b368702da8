// Entry record, its lists, the writer and the field operations. The reader
// is in entry_read.cpp.
#include "db/entry.h"
#include "db/entry_store.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <new>

#include "core/args.h"
#include "core/format.h"
#include "core/process.h"
#include "log/log.h"

const entry_keyword entry_keywords[DB_SECTION_COUNT] = {
    {"#", "#", "comment", false},
    {"DISCID", "DISCID=", "DISCID", false},
    {"DTITLE", "DTITLE=", "DTITLE", false},
    {"TTITLE", "TTITLE%d=", "TTITLE", true},
    {"EXTD", "EXTD=", "EXTD", false},
    {"EXTT", "EXTT%d=", "EXTT", true},
    {"PLAYORDER", "PLAYORDER=", "PLAYORDER", false},
};

namespace {

const char* const err_texts[] = {
    "no error",       "out of memory",         "file access error",
    "system call error", "internal server error", "invalid DB entry",
};

void free_string(std::uintptr_t d) { std::free(reinterpret_cast<void*>(d)); }

// Blocks are kept below 1 KB: smaller requests are served from the
// allocator's small bins and never make it sweep its free chunks.
constexpr std::size_t STORE_BLOCK = 1000;

struct store_block {
    store_block* next;
    std::size_t size;
    std::size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

void release_store(std::uintptr_t d) { entry_store_release(reinterpret_cast<entry_store*>(d)); }
void free_track(std::uintptr_t d) { list_free(reinterpret_cast<list_head*>(d)); }

bool put(std::FILE* f, const char* s) { return std::fputs(s, f) != EOF; }

// One stored line in the chosen form, after its prefix.
bool put_value(std::FILE* f, const char* value, entry_form form) {
    if (form == entry_form::file) return put(f, value);
    char cut[DB_LINE_SIZE];
    std::size_t n = std::strlen(value);
    if (n > DB_LINE_SIZE - 1) n = DB_LINE_SIZE - 1;
    std::memcpy(cut, value, n);
    while (n > 0 && (cut[n - 1] == '\n' || cut[n - 1] == '\r')) n--;
    cut[n] = '\0';
    return put(f, cut) && put(f, "\r\n");
}

bool put_prefix(std::FILE* f, int section, int track) {
    const entry_keyword& kw = entry_keywords[section];
    if (kw.numbered) return std::fprintf(f, "%s%d=", kw.key, track) >= 0;
    return put(f, kw.prefix);
}

bool put_lines(std::FILE* f, const list_head* l, int section, int track, entry_form form) {
    if (l == nullptr) return true;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next) {
        if (!put_prefix(f, section, track) || !put_value(f, entry_line(e), form)) return false;
    }
    return true;
}

bool put_discids(std::FILE* f, const list_head* l, entry_form form) {
    if (l == nullptr) return true;
    const char* eol = form == entry_form::file ? "\n" : "\r\n";
    int on_line = 0;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next) {
        bool ok = on_line == 0 ? put(f, entry_keywords[SEC_DISCID].prefix) : put(f, ",");
        if (!ok || std::fprintf(f, "%08x", static_cast<unsigned>(entry_discid(e))) < 0) return false;
        if (++on_line == DB_IDS_PER_LINE) {
            if (!put(f, eol)) return false;
            on_line = 0;
        }
    }
    return on_line == 0 || put(f, eol);
}

const list_head* field_lines(const db_entry& entry, int section, int track) {
    if (section < 0 || section >= DB_SECTION_COUNT || section == SEC_DISCID) return nullptr;
    const list_head* l = entry.sections[section];
    if (l == nullptr || !entry_keywords[section].numbered) return l;
    if (track < 0) return nullptr;
    int t = 0;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next, t++) {
        if (t == track) return entry_track(e);
    }
    return nullptr;
}

bool all_digits(const char* w) {
    if (*w == '\0') return false;
    for (; *w != '\0'; w++) {
        if (*w < '0' || *w > '9') return false;
    }
    return true;
}

// Value of a digit string, capped well above any track number.
long digits_value(const char* w) {
    long v = 0;
    for (; *w != '\0' && v < 100000; w++) v = v * 10 + (*w - '0');
    return v;
}

bool word_is(const char* w, const char* s) { return str_casecmp(w, s) == 0; }

// The first two words of a field's text and whether there are more, split
// as split_args splits in mode 0: every backslash is removed and takes the
// next byte as it is, words end at white space, each word is cut to
// MAX_WORD_LEN characters. Only these three facts decide a field's status,
// so the rest of the text is not split.
struct field_words {
    int nwords = 0;  // 0, 1, 2, or 3 for "more than two"
    char words[2][MAX_WORD_LEN + 1];  // valid up to nwords (at most 2)
};

bool split_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void first_words(const char* text, field_words& fw) {
    fw.nwords = 0;
    char* word = nullptr;  // the word being copied, null between words
    std::size_t len = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '\\' && *++p == '\0') break;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (split_blank(c)) {
            if (word != nullptr) word[len] = '\0';
            word = nullptr;
            continue;
        }
        if (word == nullptr) {
            if (fw.nwords == 2) {
                fw.nwords = 3;
                return;
            }
            word = fw.words[fw.nwords++];
            len = 0;
        }
        if (len < MAX_WORD_LEN) word[len++] = static_cast<char>(c);
    }
    if (word != nullptr) word[len] = '\0';
}

bool track_placeholder(const field_words& a, int track) {
    if (a.nwords == 0) return false;
    const char* w0 = a.words[0];
    if (word_is(w0, "track") || word_is(w0, "audiotrack")) {
        if (a.nwords == 1) return true;
        if (a.nwords == 2 && all_digits(a.words[1])) {
            long v = digits_value(a.words[1]);
            if (v == track || v == track + 1) return true;
        }
    }
    if (a.nwords == 1 && std::strcmp(w0, "-") == 0) return true;
    if (a.nwords == 2 && word_is(a.words[1], "track") && (word_is(w0, "empty") || word_is(w0, "new")))
        return true;
    return false;
}

bool title_placeholder(const field_words& a) {
    if (a.nwords == 0) return true;
    if (a.nwords == 1) return word_is(a.words[0], "empty");
    const char* w0 = a.words[0];
    const char* w1 = a.words[1];
    return (word_is(w0, "new") || word_is(w0, "nieuwe") || word_is(w0, "no")) &&
           (word_is(w1, "artist") || word_is(w1, "titel"));
}

// Every status rule needs no word at all or a first word among these; most
// fields begin otherwise, and a first word without a backslash is the same
// split or not, so only those need the splitting.
bool may_be_flagged(const char* text) {
    const char* p = text;
    while (split_blank(static_cast<unsigned char>(*p))) p++;
    const char* e = p;
    for (; *e != '\0' && !split_blank(static_cast<unsigned char>(*e)); e++) {
        if (*e == '\\') return true;
    }
    const std::size_t n = static_cast<std::size_t>(e - p);
    if (n == 0) return true;
    static constexpr std::string_view firsts[] = {"/",     "-",     "no",     "new",
                                                  "empty", "track", "nieuwe", "audiotrack"};
    constexpr unsigned lengths = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 5 | 1u << 6 | 1u << 10;
    if (n > 10 || (lengths & (1u << n)) == 0) return false;
    for (std::string_view w : firsts) {
        if (w.size() == n && str_ncasecmp(p, w.data(), n) == 0) return true;
    }
    return false;
}

}  // namespace

// The store's first block follows its header in the same allocation.
struct entry_store {
    int refs;
    store_block* blocks;  // newest first; texts are copied into the newest
};

entry_store* entry_store_new() {
    constexpr std::size_t first = STORE_BLOCK - sizeof(entry_store) - sizeof(store_block);
    void* mem = std::malloc(sizeof(entry_store) + sizeof(store_block) + first);
    if (mem == nullptr) return nullptr;
    auto* s = static_cast<entry_store*>(mem);
    auto* b = reinterpret_cast<store_block*>(s + 1);
    *b = {nullptr, first, 0};
    *s = {1, b};
    return s;
}

void entry_store_release(entry_store* s) {
    if (s == nullptr || --s->refs > 0) return;
    // The last block in the chain is the one inside the store's allocation.
    for (store_block* b = s->blocks; b->next != nullptr;) {
        store_block* next = b->next;
        std::free(b);
        b = next;
    }
    std::free(s);
}

list_head* entry_store_list(entry_store* s) {
    list_head* l = list_init(reinterpret_cast<std::uintptr_t>(s), nullptr, nullptr, release_store);
    if (l != nullptr) s->refs++;
    return l;
}

char* entry_store_copy(entry_store* s, const char* text, std::size_t n) {
    store_block* b = s->blocks;
    if (b->size - b->used < n + 1) {
        constexpr std::size_t usual = STORE_BLOCK - sizeof(store_block);
        const std::size_t size = n + 1 > usual ? n + 1 : usual;
        void* mem = std::malloc(sizeof(store_block) + size);
        if (mem == nullptr) return nullptr;
        b = static_cast<store_block*>(mem);
        *b = {s->blocks, size, 0};
        s->blocks = b;
    }
    char* copy = b->data() + b->used;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    b->used += n + 1;
    return copy;
}

const char* db_err_text(db_err e) {
    if (e < db_err::ok || e > db_err::invalid) return "unknown error";
    return err_texts[static_cast<int>(e)];
}

db_entry::~db_entry() {
    for (list_head*& l : sections) {
        list_free(l);
        l = nullptr;
    }
}

list_head* entry_string_list() { return list_init(0, nullptr, free_string, nullptr); }
list_head* entry_number_list() { return list_init(0, nullptr, nullptr, nullptr); }
list_head* entry_track_list() { return list_init(0, nullptr, free_track, nullptr); }

bool entry_append_line(list_head* l, const char* text) {
    const std::size_t n = std::strlen(text);
    if (l->free_user == release_store) {
        // The copy stays in the store even if the list entry can't be made.
        char* copy = entry_store_copy(reinterpret_cast<entry_store*>(l->user_data), text, n);
        return copy != nullptr && list_add_tail(l, reinterpret_cast<std::uintptr_t>(copy)) != nullptr;
    }
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, n + 1);
    if (list_add_tail(l, reinterpret_cast<std::uintptr_t>(copy)) == nullptr) {
        std::free(copy);
        return false;
    }
    return true;
}

bool db_write_entry(std::FILE* stream, const db_entry& entry, entry_form form) {
    bool ok = true;
    for (int s = 0; ok && s < DB_SECTION_COUNT; s++) {
        const list_head* l = entry.sections[s];
        if (s == SEC_DISCID) {
            ok = put_discids(stream, l, form);
        } else if (entry_keywords[s].numbered) {
            if (l == nullptr) continue;
            int t = 0;
            for (const list_entry* e = l->sentinel.next; ok && e != &l->sentinel; e = e->next, t++)
                ok = put_lines(stream, entry_track(e), s, t, form);
        } else {
            ok = put_lines(stream, l, s, 0, form);
        }
    }
    // A file is flushed so that a full disk shows here rather than only at
    // close. The connection is not: the rest of the reply (the "." line)
    // follows, and the connection loop sends the whole reply at once. A
    // separate small write after the entry would wait for the client's
    // delayed acknowledgement (some 40 ms) before it could leave.
    if (form == entry_form::file && std::fflush(stream) != 0) ok = false;
    if (std::ferror(stream)) ok = false;
    return ok;
}

void db_free_entry(db_entry_ptr& entry) { entry.reset(); }

namespace {

std::size_t lines_text(const list_head* l, char* buf, std::size_t size) {
    if (size == 0) return 0;
    buf[0] = '\0';
    if (l == nullptr) return 0;
    std::size_t used = 0;    // characters stored
    std::size_t budget = size - 1;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel && budget > 0; e = e->next) {
        const char* text = entry_line(e);
        std::size_t len = std::strlen(text);
        std::size_t body = len;
        while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) body--;
        std::size_t take = body < budget ? body : budget;
        std::memcpy(buf + used, text, take);
        used += take;
        budget -= len < budget ? len : budget;
    }
    buf[used] = '\0';
    return used;
}

}  // namespace

std::size_t db_field_text(const db_entry& entry, int section, int track, char* buf, std::size_t size) {
    return lines_text(field_lines(entry, section, track), buf, size);
}

unsigned db_lines_status(const list_head* lines, int section, int track) {
    if (section == SEC_DISCID) return 0;
    char text[LINE_BUF_SIZE];
    lines_text(lines, text, sizeof text);
    return db_text_status(text, section, track);
}

unsigned db_text_status(const char* text, int section, int track) {
    if (section == SEC_DISCID || !may_be_flagged(text)) return 0;
    field_words a;
    first_words(text, a);
    unsigned status = 0;
    if (a.nwords == 0 || std::strcmp(a.words[0], "/") == 0) status |= FS_EMPTY;
    if (section == SEC_TTITLE && track_placeholder(a, track)) status |= FS_PLACEHOLDER;
    if (section == SEC_DTITLE && title_placeholder(a)) status |= FS_PLACEHOLDER;
    return status;
}

unsigned db_field_status(const db_entry& entry, int section, int track) {
    if (section == SEC_DISCID) return 0;
    return db_lines_status(field_lines(entry, section, track), section, track);
}

bool db_strip_ext(db_entry& entry) {
    list_head* tracks = entry.sections[SEC_EXTT];
    if (tracks != nullptr) {
        // Build every replacement first so that a memory failure changes nothing.
        list_head* fresh = entry_track_list();
        if (fresh == nullptr) return false;
        for (int t = 0; t < tracks->count; t++) {
            list_head* one = entry_string_list();
            if (one == nullptr || !entry_append_line(one, "\n") ||
                list_add_tail(fresh, reinterpret_cast<std::uintptr_t>(one)) == nullptr) {
                list_free(one);
                list_free(fresh);
                return false;
            }
        }
        list_free(tracks);
        entry.sections[SEC_EXTT] = fresh;
    }
    entry.flags &= static_cast<std::uint8_t>(~EF_EXT_DATA);
    return true;
}

bool db_has_discid(const db_entry& entry, std::uint32_t id) {
    const list_head* l = entry.sections[SEC_DISCID];
    if (l == nullptr) return false;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next) {
        if (entry_discid(e) == id) return true;
    }
    return false;
}

bool db_add_discid(db_entry& entry, std::uint32_t id) {
    list_head*& l = entry.sections[SEC_DISCID];
    if (l == nullptr && (l = entry_number_list()) == nullptr) return false;
    if (list_find(l, id) != nullptr) return true;
    return list_add_cur(l, id) != nullptr;
}

int db_merge_discids(db_entry& target, const db_entry& source) {
    const list_head* from = source.sections[SEC_DISCID];
    if (from == nullptr) return 0;
    int added = 0;
    for (const list_entry* e = from->sentinel.next; e != &from->sentinel; e = e->next) {
        std::uint32_t id = entry_discid(e);
        if (db_has_discid(target, id)) continue;
        if (!db_add_discid(target, id)) {
            log_msg(LOG_ERRORS, "Can't malloc linked list entry.");
            server_exit(1);
        }
        added++;
    }
    return added;
}

bool is_blank(const char* text, bool slash_ok) {
    bool slash_seen = false;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
            case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
                break;
            case '/':
                if (!slash_ok || slash_seen) return false;
                slash_seen = true;
                break;
            default:
                return false;
        }
    }
    return true;
}
