// The loader's global state: eight 32-bit words at the BSS start.
#pragma once

#include <cstdint>

#include "marlune/constants.h"

struct BootWords {
    std::uint32_t stream_remaining;      // bytes of the kernel stream not yet read
    const std::uint8_t* stream_read_ptr; // next unread byte of the kernel stream
    // Decoder state record: the coder's three properties, then its cells.
    std::uint32_t lc;
    std::uint32_t lp;
    std::uint32_t pb;
    std::uint32_t* probs;
    std::uint32_t kernel_size;      // low 32 bits of the header's uncompressed size
    std::uint32_t kernel_load_addr; // where the kernel is decoded and entered
};

#if defined(__mips__)
static_assert(sizeof(BootWords) == MARLUNE_BSS_SIZE, "the BSS is eight words");
#endif

extern BootWords boot_words;
