// The data of a put: lines read up to the terminator line (".\n" or
// ".\r\n"), each stored whole whatever its length, with one "." removed from
// a line beginning with "..", its line end replaced by a line feed.
//
// A transfer that grows too large, or whose file cannot be written, is still
// read to its terminator and the rest thrown away, so no data line is ever
// taken for a command. Only the end of input stops the reading early.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

// Reads the next piece of a line into buf (at most size-1 bytes, ending
// after a line feed), storing its length; false at end of input.
using put_piece_reader = std::function<bool(char* buf, std::size_t size, std::size_t* len)>;

struct put_limits {
    long lines;  // stored lines allowed; reaching it before the terminator fails
    long bytes;  // line bytes (line ends not counted); reaching it fails
};

enum class put_result {
    stored,        // the terminator came; the file holds the data
    too_large,     // a limit was reached; read on to the terminator
    write_failed,  // the file could not be written; read on to the terminator
    end_of_input,  // input ended before the terminator
};

put_result put_receive(const put_piece_reader& read, std::FILE* out, put_limits limits);
