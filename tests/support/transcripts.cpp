#include "transcripts.h"

#include <cstdio>

#include "demo/demo_constants.h"
#include "marlune/constants.h"

namespace transcripts {

std::string wire(std::string_view text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += '\r';
    }
    return out;
}

std::string hex8(std::uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// ---- pieces of the loader's output --------------------------------------------

// Spelled out here rather than taken from the loader's message strings, so
// that a changed string fails the tests.
std::string banner_and_notice()
{
    return wire("\n\nMarlune kernel loader for AR7XXX/AR9XXX\n"
                "Copyright (C) 2026 The Marlune developers\n");
}

std::string bad_properties_refusal() { return wire("Incorrect LZMA stream properties!\n\nSystem halted!\n"); }

std::string starting_kernel(std::uint32_t entry)
{
    return wire("Starting kernel at " + hex8(entry) + "...\n\n");
}

// ---- whole boots ----------------------------------------------------------------

std::string kernel_decompressed_transcript()
{
    return banner_and_notice() + wire("Decompressing kernel... done!\n");
}

std::string kernel_entered_transcript()
{
    return kernel_decompressed_transcript() + starting_kernel(MARLUNE_KERNEL_LOAD_ADDR);
}

std::string bad_properties_transcript() { return banner_and_notice() + bad_properties_refusal(); }

std::string data_error_transcript()
{
    return banner_and_notice() + wire("Decompressing kernel... failed, data error!\n\nSystem halted!\n");
}

std::string demo_transcript(const std::array<std::uint32_t, 4>& a, std::span<const std::uint8_t> kernel)
{
    // The demo kernel's checksum, 32-bit FNV-1a over its image, a byte at a
    // time: not the kernel's own eight-byte loop.
    std::uint32_t hash = MARLUNE_FNV1A_OFFSET_BASIS;
    for (std::uint8_t b : kernel)
        hash = (hash ^ b) * MARLUNE_FNV1A_PRIME;
    return wire("Marlune demo kernel: a0=" + hex8(a[0]) + " a1=" + hex8(a[1]) + " a2=" + hex8(a[2]) +
                " a3=" + hex8(a[3]) + "\n") +
           wire("Demo kernel image checksum " + hex8(hash) + " over " + std::to_string(kernel.size()) +
                " bytes\n");
}

} // namespace transcripts
