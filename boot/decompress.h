// The decoding step and the cache maintenance over the kernel.
#pragma once

#include <cstdint>

extern "C" {

// Decodes the raw LZMA data that the header phase left in the stream words
// (read, not written) into kernel, with lc, lp and pb from the decoder state
// words and the probability cells at workspace. The output is bounded by the
// kernel size; a size above window is refused before decoding. A size field
// that records no size (all ones) decodes at most window bytes and needs its
// end marker within them. Returns true on success, false on a data error.
// On success *kernel_length receives the span that the kernel occupies: the
// kernel size, or the bytes decoded when the header records no size.
bool kernel_decompress(std::uint8_t* kernel, std::uint32_t window, std::uint32_t* workspace,
                       std::uint32_t* kernel_length);

// Writes back the data cache and invalidates the instruction cache, line by
// line in one ascending pass, over every 32-byte line that holds a byte of
// [start, start + length). A length of 0 treats no line.
void kernel_cache_flush(std::uint32_t start, std::uint32_t length);
}
