// Addresses that the loader's link fixes; see loader.ld.S.
#pragma once

#include <cstdint>

extern "C" {
extern const std::uint8_t __stream_start[]; // first byte of the kernel stream
extern const std::uint8_t __stream_end[];   // image end, just past the stream's last byte
extern std::uint32_t __workspace_base[];    // decoder workspace, at the stack top
// Just past the last byte of RAM (KSEG0): the image builder links the RAM
// size it checked the image against as this absolute symbol.
extern const std::uint8_t __ram_end[];
}
