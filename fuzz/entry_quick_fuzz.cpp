// The hash build's fast paths against the stream reader. Whatever the quick
// scan accepts, the reader accepts with the same table of contents and disc
// title; the descriptor reader gives the stream reader's verdict, reason and
// entry for any buffer size and any amount read ahead. data[0] picks the
// buffer size, the read-ahead and whether only the table of contents is kept.
#include <sys/mman.h>

#include <algorithm>

#include "entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned sel = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    size--;
    cfg_mut().post_lines = 300;

    char want_reason[DB_REASON_SIZE] = "";
    auto [want, want_err] = entry_fuzz::read_file(text, size, want_reason, 0);

    db_toc_info q;
    if (db_quick_toc(text, size, q)) {
        if (!want || q.track_count != want->track_count || q.disc_length != want->disc_length) std::abort();
        for (int t = 0; t < q.track_count; t++) {
            if (q.offsets[t] != want->offsets[t]) std::abort();
        }
        char title[DB_LINE_SIZE];
        db_field_text(*want, SEC_DTITLE, 0, title, sizeof title);
        if (std::string(q.title, std::min(q.title_len, sizeof title - 1)) != title) std::abort();
    }

    static const std::size_t sizes[] = {1, 2, 3, 7, 64, 255, 256, 16384};
    const std::size_t bufsize = sizes[sel & 7];
    const unsigned mode = (sel & 0x10) != 0 ? DBR_TOC_ONLY : 0;
    const int fd = memfd_create("entry", 0);
    if (fd < 0) return 0;
    if (write(fd, text, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) std::abort();
    std::string buf(bufsize, '\0');
    db_fd_input in{fd, buf.data(), bufsize};
    if ((sel & 0x08) != 0) {
        const ssize_t r = read(fd, buf.data(), std::min(bufsize, size / 2 + 1));
        if (r < 0) std::abort();
        in.filled = static_cast<std::size_t>(r);
    }
    char reason[DB_REASON_SIZE] = "";
    auto [got, got_err] = db_read_entry_fd(in, reason, mode);
    close(fd);
    if (got_err != want_err || std::strcmp(reason, want_reason) != 0) std::abort();
    if ((got == nullptr) != (want == nullptr)) std::abort();
    if (got) {
        if (got->track_count != want->track_count || got->disc_length != want->disc_length) std::abort();
        if (mode == 0 && entry_fuzz::file_form(*got) != entry_fuzz::file_form(*want)) std::abort();
    }
    return 0;
}
