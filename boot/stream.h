// The kernel stream reader and the header phase.
#pragma once

#include <cstdint>

extern "C" {

// Returns the byte at the stream read pointer (0 to 255) and moves the
// stream words on by one. Tests nothing: the caller makes sure a byte is left.
std::uint32_t stream_next_byte();

// Header phase: points the stream words at [stream_start, stream_end), reads
// the 13-byte LZMA-alone header through stream_next_byte, stores the kernel
// size (low half of the size field) and lc, lp and pb from the properties
// byte. A properties byte of 225 or more prints the refusal and halts.
// Returns false, having read nothing, when the stream is shorter than its
// header; the stream words then describe the whole short stream.
bool stream_read_header(const std::uint8_t* stream_start, const std::uint8_t* stream_end);
}
