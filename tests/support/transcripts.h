// What the loader and the demo kernel print on the console, byte for byte as
// it goes out on the wire: the expected transcripts of the host tests of the
// boot path and of the tests that boot on the emulated board.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace transcripts {

// Text as it goes out on the wire: every line feed followed by a carriage return.
std::string wire(std::string_view text);

// A word as the console's %08x prints it.
std::string hex8(std::uint32_t value);

// ---- pieces of the loader's output --------------------------------------------

// The banner line and the notice, which every boot prints first.
std::string banner_and_notice();
// The header phase's refusal of a properties byte of 225 or more, with the halt line.
std::string bad_properties_refusal();
// The line before the jump to the kernel.
std::string starting_kernel(std::uint32_t entry);

// ---- whole boots ----------------------------------------------------------------

// Banner and notice up to the end of a decoding that succeeded.
std::string kernel_decompressed_transcript();
// A boot that enters the kernel at the kernel load address.
std::string kernel_entered_transcript();
std::string bad_properties_transcript();
std::string data_error_transcript();

// The demo kernel's two lines for its argument words and its image.
std::string demo_transcript(const std::array<std::uint32_t, 4>& args, std::span<const std::uint8_t> kernel);

} // namespace transcripts
