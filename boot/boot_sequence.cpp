#include "boot/boot_sequence.h"

#include "boot/boot_words.h"
#include "boot/decompress.h"
#include "boot/messages.h"
#include "boot/stream.h"
#include "console/console.h"
#include "hal/hal.h"

std::uint32_t boot_sequence(const std::uint8_t* stream_start, const std::uint8_t* stream_end,
                            std::uint8_t* kernel, std::uint32_t kernel_load_addr, std::uint32_t kernel_window,
                            std::uint32_t* workspace, std::uint32_t workspace_size)
{
    console_printf(boot_msg_banner);
    console_printf(boot_msg_notice);
    boot_words.kernel_load_addr = kernel_load_addr;

    // Halts by itself on a bad properties byte.
    const StreamHeader header = stream_read_header(stream_start, stream_end);

    console_printf(boot_msg_decompressing);
    std::uint32_t kernel_length;
    if (!header.complete || !kernel_decompress(header.size_high, kernel, kernel_window, workspace,
                                               workspace_size, &kernel_length)) {
        console_printf(boot_msg_failed);
        console_printf(boot_msg_data_error);
        console_printf(boot_msg_halted);
        hal_halt();
    }
    console_printf(boot_msg_done);

    const std::uint32_t entry = boot_words.kernel_load_addr;
    kernel_cache_flush(entry, kernel_length);
    // No sync or hazard barrier follows the pass: the last message is printed
    // between it and the jump, thousands of instructions and uncached UART
    // accesses that the pipeline completes in order before the jump is fetched.
    console_printf(boot_msg_starting, entry);
    return entry;
}
