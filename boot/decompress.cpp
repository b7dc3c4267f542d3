/*
 * Decodes the kernel by the values that stream_read_header left in boot_words, and flushes it from
 * the caches over the length that a successful decode reports.
 */
#include "boot/decompress.h"

#include "boot/boot_words.h"
#include "boot/kernel_size.h"
#include "boot/lzma_decode.h"
#include "hal/hal.h"
#include "marlune/constants.h"

bool kernel_decompress(std::uint32_t size_high, std::uint8_t* kernel, std::uint32_t window,
                       std::uint32_t* workspace, std::uint32_t workspace_size, std::uint32_t* kernel_length)
{
    // A size beyond the window would decode the kernel over the running
    // loader; cells beyond the workspace's room would be written past RAM.
    const KernelBound bound = kernel_bound(boot_words.kernel_size, size_high, window);
    if (bound.refused)
        return false;
    // With lc 3 and lp 0 the decoder needs 1846 + (768 << 3) = 7990 cells, so 31,960 bytes of room
    // are just enough.
    if (lzma_cells(boot_words.lc, boot_words.lp) > workspace_size / sizeof(std::uint32_t))
        return false;

    boot_words.probs = workspace;
    const LzmaDecoderState state{boot_words.lc, boot_words.lp, boot_words.pb, boot_words.probs};
    std::uint32_t produced;
    const LzmaResult result = lzma_decode(state, boot_words.stream_read_ptr, boot_words.stream_remaining,
                                          kernel, bound.out_size, bound.end, &produced);
    *kernel_length = produced;
    return kernel_decoded(result, produced);
}

void kernel_cache_flush(std::uint32_t start, std::uint32_t length)
{
    // A length of 0 would put last before an aligned start, and the loop would run on through the
    // address space.
    if (length == 0)
        return;
    constexpr std::uint32_t line_mask = ~static_cast<std::uint32_t>(MARLUNE_CACHE_LINE - 1);
    std::uint32_t line = start & line_mask;
    const std::uint32_t last = (start + length - 1) & line_mask;
    for (;;) {
        hal_cache_flush_line(line);
        // Tested after the flush, so that the last line is treated too and line never steps past
        // it, where it could wrap to 0.
        if (line == last)
            break;
        line += MARLUNE_CACHE_LINE;
    }
}
