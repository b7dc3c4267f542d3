// What a kernel stream's header admits: the decoder workspace for its
// properties and, from its 64-bit size field, how far the kernel is decoded
// and how the stream must end. Portable, with no state: the loader's
// decoding step uses it, and the image builder can check streams by it.
#pragma once

#include <cstdint>

#include "boot/lzma_decode.h"
#include "marlune/constants.h"

// Probability cells of the decoder for lc (0 to 8) and lp (0 to 4):
// 1846 + (768 << (lc + lp)), 2,614 to 3,147,574.
constexpr std::uint32_t lzma_cells(std::uint32_t lc, std::uint32_t lp)
{
    return MARLUNE_LZMA_BASE_CELLS + (std::uint32_t{MARLUNE_LZMA_LITERAL_CELLS} << (lc + lp));
}

// How a kernel stream is decoded, or that it is refused before decoding.
struct KernelBound {
    bool refused;           // no kernel can come of the stream: refuse it before decoding
    std::uint32_t out_size; // the output bound for lzma_decode (0 when refused)
    LzmaEnd end;            // how the stream must end
};

// The rule of the size field, given as its low and high 32-bit halves, for
// a kernel window of `window` bytes:
// - all eight bytes 0xFF record no size: decode at most `window` bytes, up
//   to the end marker (LzmaEnd::marker);
// - a high half of 0 and a low half of 1 to `window` record the kernel size:
//   decode exactly that many bytes (LzmaEnd::size);
// - anything else is refused: a size of 0, one above the window (a low half
//   of all ones with a high half of 0 among them) and one of 2^32 or more.
constexpr KernelBound kernel_bound(std::uint32_t size_low, std::uint32_t size_high, std::uint32_t window)
{
    if (size_low == MARLUNE_LZMA_SIZE_UNKNOWN && size_high == MARLUNE_LZMA_SIZE_UNKNOWN)
        return {false, window, LzmaEnd::marker};
    if (size_high != 0 || size_low == 0 || size_low > window)
        return {true, 0, LzmaEnd::size};
    return {false, size_low, LzmaEnd::size};
}

// Whether a decode under kernel_bound's rule gave a kernel: lzma_decode
// succeeded and wrote at least one byte. Only a stream that records no size
// can succeed with none (its end marker first); that is no kernel either.
constexpr bool kernel_decoded(LzmaResult result, std::uint32_t produced)
{
    return result == LzmaResult::ok && produced != 0;
}
