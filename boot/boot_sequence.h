// The boot sequence of boot_main, from the banner to the hand-off address.
#pragma once

#include <cstdint>

// Prints the banner and the notice, reads the header of the kernel stream
// [stream_start, stream_end), decodes the kernel into kernel (at most
// kernel_window bytes, with the probability cells at workspace, which has
// workspace_size bytes of room), makes it visible to instruction fetch at
// kernel_load_addr and prints the last message. Returns the kernel entry
// address (the kernel load address word), or halts after its messages on
// bad properties or a data error; every refusal of the decoding step
// (kernel_decompress) is a data error.
//
// On the target kernel is the kernel load address itself and the workspace
// reaches up to the RAM end; host tests decode into host memory and pass the
// address that the processor would see.
extern "C" std::uint32_t boot_sequence(const std::uint8_t* stream_start, const std::uint8_t* stream_end,
                                       std::uint8_t* kernel, std::uint32_t kernel_load_addr,
                                       std::uint32_t kernel_window, std::uint32_t* workspace,
                                       std::uint32_t workspace_size);
