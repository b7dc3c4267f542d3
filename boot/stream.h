// The kernel stream reader and the header phase.
#pragma once

#include <cstdint>

extern "C" {

// Returns the byte at the stream read pointer (0 to 255) and moves the
// stream words on by one. Tests nothing: the caller makes sure a byte is left.
std::uint32_t stream_next_byte();

// What the header phase learns beyond the BSS words.
struct StreamHeader {
    bool complete;           // false: the stream is shorter than its header
    std::uint32_t size_high; // high half of the size field (0 when not complete)
};

// Header phase: points the stream words at [stream_start, stream_end), reads
// the 13-byte LZMA-alone header through stream_next_byte (13 calls), stores
// the kernel size (low half of the size field) and lc, lp and pb from the
// properties byte, and returns the size field's high half. A properties
// byte of 225 or more prints the refusal and halts. A stream shorter than
// its header is not read: the result is not complete and the stream words
// describe the whole short stream.
StreamHeader stream_read_header(const std::uint8_t* stream_start, const std::uint8_t* stream_end);
}
