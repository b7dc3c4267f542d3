// The decoding step and the cache maintenance over the kernel.
#pragma once

#include <cstdint>

extern "C" {

// Decodes the raw LZMA data that the header phase left in the stream words
// (read, not written) into kernel, with lc, lp and pb from the decoder state
// words and the probability cells at workspace, which has workspace_size
// bytes of room. The size field (its low half in the kernel size word, its
// high half in size_high) decides by kernel_bound (boot/kernel_size.h): a
// recorded size of 1 to window bytes must be decoded exactly and end there
// (range coder finished or end marker); the all-ones field needs its end
// marker after 1 to window bytes. Refused before anything is written, the
// cells pointer word included: a size field that kernel_bound refuses and
// cells that need more than workspace_size bytes. Returns true on success,
// false on a data error; on success *kernel_length receives the bytes
// decoded, the span that the kernel occupies.
bool kernel_decompress(std::uint32_t size_high, std::uint8_t* kernel, std::uint32_t window,
                       std::uint32_t* workspace, std::uint32_t workspace_size, std::uint32_t* kernel_length);

// Writes back the data cache and invalidates the instruction cache, line by
// line in one ascending pass, over every 32-byte line that holds a byte of
// [start, start + length). A length of 0 treats no line.
void kernel_cache_flush(std::uint32_t start, std::uint32_t length);
}
