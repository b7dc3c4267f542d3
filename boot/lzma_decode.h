// One-call LZMA decoding from one memory range into one flat output buffer,
// built on the LZMA SDK's decoder.
#pragma once

#include <cstdint>

// The decoder state record: the coder's three properties and its probability
// cells, 1846 + (768 << (lc + lp)) 32-bit cells.
struct LzmaDecoderState {
    std::uint32_t lc; // 0 to 8
    std::uint32_t lp; // 0 to 4
    std::uint32_t pb; // 0 to 4
    std::uint32_t* probs;
};

enum class LzmaStop : std::uint32_t {
    size_or_marker, // at out_size bytes or at the end marker, whichever comes first
    marker,         // at the end marker, which must come within out_size bytes
};

enum class LzmaResult : std::uint32_t { ok, data_error };

// Decodes the raw LZMA data [in, in + in_size) into [out, out + out_size).
// The output is its own dictionary: every match reaches back only into the
// bytes written so far. The cells are set to one half before the first
// symbol. Reads nothing outside the input, writes nothing outside the
// output and no cell beyond the count above. On success *out_processed
// receives the number of bytes written; after a data error its value means
// nothing (the bytes written so far stay in place).
LzmaResult lzma_decode(const LzmaDecoderState& state, const std::uint8_t* in, std::uint32_t in_size,
                       std::uint8_t* out, std::uint32_t out_size, LzmaStop stop,
                       std::uint32_t* out_processed);
