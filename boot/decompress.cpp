#include "boot/decompress.h"

#include "boot/boot_words.h"
#include "boot/lzma_decode.h"
#include "hal/hal.h"
#include "marlune/constants.h"

bool kernel_decompress(std::uint8_t* kernel, std::uint32_t window, std::uint32_t* workspace,
                       std::uint32_t* kernel_length)
{
    std::uint32_t size = boot_words.kernel_size;
    LzmaStop stop = LzmaStop::size_or_marker;
    if (size == MARLUNE_LZMA_SIZE_UNKNOWN) {
        // Only the end marker can end such a stream: bound it by the window.
        size = window;
        stop = LzmaStop::marker;
    } else if (size > window) {
        // The kernel would be decoded over the running loader.
        return false;
    }

    boot_words.probs = workspace;
    const LzmaDecoderState state{boot_words.lc, boot_words.lp, boot_words.pb, boot_words.probs};
    std::uint32_t produced;
    LzmaResult result = lzma_decode(state, boot_words.stream_read_ptr, boot_words.stream_remaining, kernel,
                                    size, stop, &produced);
    *kernel_length = stop == LzmaStop::marker ? produced : size;
    return result == LzmaResult::ok;
}

void kernel_cache_flush(std::uint32_t start, std::uint32_t length)
{
    if (length == 0)
        return;
    constexpr std::uint32_t line_mask = ~static_cast<std::uint32_t>(MARLUNE_CACHE_LINE - 1);
    std::uint32_t line = start & line_mask;
    const std::uint32_t last = (start + length - 1) & line_mask;
    for (;;) {
        hal_cache_flush_line(line);
        if (line == last)
            break;
        line += MARLUNE_CACHE_LINE;
    }
}
