// The demo kernel's image checksum: 32-bit FNV-1a over every byte of the
// image. Shared by the kernel itself and the host tools and tests.
#pragma once

#include <cstdint>

#include "demo/demo_constants.h"

// FNV-1a of bytes [0, length). The main loop takes eight bytes per turn so
// that a 16 MB image costs little more than the three instructions per byte
// of the hash itself (load, xor, multiply).
inline std::uint32_t demo_image_checksum(const std::uint8_t* bytes, std::uint32_t length)
{
    constexpr std::uint32_t prime = MARLUNE_FNV1A_PRIME;
    std::uint32_t hash = MARLUNE_FNV1A_OFFSET_BASIS;
    const std::uint8_t* p = bytes;
    const std::uint8_t* const blocks_end = bytes + (length & ~std::uint32_t{7});
    const std::uint8_t* const end = bytes + length;
    for (; p != blocks_end; p += 8) {
        hash = (hash ^ p[0]) * prime;
        hash = (hash ^ p[1]) * prime;
        hash = (hash ^ p[2]) * prime;
        hash = (hash ^ p[3]) * prime;
        hash = (hash ^ p[4]) * prime;
        hash = (hash ^ p[5]) * prime;
        hash = (hash ^ p[6]) * prime;
        hash = (hash ^ p[7]) * prime;
    }
    for (; p != end; ++p)
        hash = (hash ^ *p) * prime;
    return hash;
}
