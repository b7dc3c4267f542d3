/*
 * Parses the kernel stream's header byte by byte into boot_words, leaving the read pointer at the
 * first byte of LZMA data for kernel_decompress.
 */
#include "boot/stream.h"

#include "boot/boot_words.h"
#include "boot/messages.h"
#include "console/console.h"
#include "hal/hal.h"
#include "marlune/constants.h"

std::uint32_t stream_next_byte()
{
    std::uint32_t byte = *boot_words.stream_read_ptr;
    boot_words.stream_read_ptr++;
    boot_words.stream_remaining--;
    return byte;
}

StreamHeader stream_read_header(const std::uint8_t* stream_start, const std::uint8_t* stream_end)
{
    boot_words.stream_read_ptr = stream_start;
    boot_words.stream_remaining = static_cast<std::uint32_t>(stream_end - stream_start);
    // One test covers all 13 reads below, since stream_next_byte would let the count wrap below 0.
    if (boot_words.stream_remaining < MARLUNE_STREAM_HEADER_SIZE)
        return {false, 0};

    std::uint8_t props[MARLUNE_LZMA_PROPS_SIZE];
    // Only props[0] is used; the dictionary size in the other four is read just to move past it.
    for (std::uint8_t& b : props)
        b = static_cast<std::uint8_t>(stream_next_byte());

    std::uint32_t size = 0;
    // Least significant byte first: 00 00 40 00 gives 0x00400000.
    for (int shift = 0; shift < 32; shift += 8)
        size |= stream_next_byte() << shift;
    boot_words.kernel_size = size;

    std::uint32_t size_high = 0;
    for (int shift = 0; shift < 32; shift += 8)
        size_high |= stream_next_byte() << shift;

    std::uint32_t p = props[0];
    // Staying below 225 keeps lc at most 8 and lp and pb at most 4, as the decoder requires.
    if (p >= MARLUNE_LZMA_PROPS_LIMIT) {
        console_printf(boot_msg_bad_properties);
        console_printf(boot_msg_halted);
        hal_halt();
    }

    // Split by subtraction: each loop runs at most four times and no
    // division routine is needed.
    std::uint32_t pb = 0;
    // The byte is (pb * 5 + lp) * 9 + lc: 93 gives pb 2, lp 0 and lc 3.
    while (p >= MARLUNE_LZMA_PB_STEP) {
        p -= MARLUNE_LZMA_PB_STEP;
        ++pb;
    }
    std::uint32_t lp = 0;
    while (p >= MARLUNE_LZMA_LP_STEP) {
        p -= MARLUNE_LZMA_LP_STEP;
        ++lp;
    }
    boot_words.lc = p;
    boot_words.lp = lp;
    boot_words.pb = pb;
    return {true, size_high};
}
