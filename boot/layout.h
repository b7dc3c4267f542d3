// Addresses that the loader's link fixes; see loader.ld.S.
#pragma once

#include <cstdint>

extern "C" {
extern const std::uint8_t __stream_start[]; // first byte of the kernel stream
extern const std::uint8_t __stream_end[];   // image end, just past the stream's last byte
extern std::uint32_t __workspace_base[];    // decoder workspace, at the stack top
}
