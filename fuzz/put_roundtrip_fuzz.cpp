// Any file sent with send_file_dotted, its terminator and one command line
// after it, received by the put receiver: the stored file is the sent one
// in the form a put stores (line ends made line feeds, a last line ended),
// and the reading stops exactly before the command, which stays unread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/remote.h"
#include "put_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    std::FILE* in = std::tmpfile();
    if (in == nullptr || std::fwrite(file.data(), 1, file.size(), in) != file.size()) std::abort();
    std::rewind(in);
    char* sent = nullptr;
    std::size_t sent_len = 0;
    std::FILE* wire = open_memstream(&sent, &sent_len);
    if (wire == nullptr || !send_file_dotted(in, wire)) std::abort();
    std::fclose(in);
    std::fclose(wire);

    putfuzz::memory_input peer;
    peer.data.assign(sent, sent_len);
    std::free(sent);
    const std::string command = "quit\n";
    peer.data += ".\n" + command;

    std::string stored;
    put_result r = putfuzz::receive(peer, {1L << 30, 1L << 30}, &stored);
    if (r != put_result::stored) std::abort();
    if (stored != putfuzz::stored_form(file)) std::abort();
    if (peer.data.substr(peer.pos) != command) std::abort();
    return 0;
}
