// One-call LZMA decoding from one memory range into one flat output buffer,
// built on the LZMA SDK's decoder. Host code (such as the image builder) can
// link it alone as marlune_kernel_decode, without the loader's globals,
// console or hal.
#pragma once

#include <cstdint>

// The decoder state record: the coder's three properties and its probability
// cells, lzma_cells(lc, lp) 32-bit cells (boot/kernel_size.h).
struct LzmaDecoderState {
    std::uint32_t lc; // 0 to 8
    std::uint32_t lp; // 0 to 4
    std::uint32_t pb; // 0 to 4
    std::uint32_t* probs;
};

// Where the LZMA data must end for a decode to succeed.
enum class LzmaEnd : std::uint32_t {
    // Exactly out_size bytes, and the data ends right there: either the range
    // decoder's code is 0 (the state that an encoder's flush leaves after the
    // last symbol) or the next symbol is the end marker, after which the code
    // is 0. An end marker before out_size bytes, a match that runs on past
    // them and any other symbol there are data errors.
    size,
    // The end marker, after at most out_size bytes (right at out_size
    // included), with the range decoder's code 0 after it. Reaching out_size
    // bytes without the end marker following there is a data error.
    marker,
};

enum class LzmaResult : std::uint32_t { ok, data_error };

// Decodes the raw LZMA data [in, in + in_size) into [out, out + out_size)
// and succeeds only when the data ends as `end` says. The output is its own
// dictionary: every match reaches back only into the bytes written so far.
// The cells are set to one half before the first symbol. Running out of
// input is a data error. Reads nothing outside the input, writes nothing
// outside the output and no cell beyond the count above; input after the
// end is not read. On success *out_processed receives the number of bytes
// written (out_size for LzmaEnd::size); after a data error it holds the
// bytes written so far, which stay in place.
LzmaResult lzma_decode(const LzmaDecoderState& state, const std::uint8_t* in, std::uint32_t in_size,
                       std::uint8_t* out, std::uint32_t out_size, LzmaEnd end, std::uint32_t* out_processed);
