// Shared fixture of the tests that boot loader images on the emulated board:
// building images with the image builder, placing them on the board the way
// the boot firmware or start-up would, and checks of the cache trace and of
// where the loader stored. The expected console transcripts are in
// transcripts.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "marlune/constants.h"
#include "tools/mkimage/mkimage.h"
#include "tools/support/host_support.h"

namespace boot_fixture {

using Bytes = std::vector<std::uint8_t>;
using marlune::board::Board;

// ---- images ---------------------------------------------------------------------

// A boot image as the image builder made it.
struct BootImage {
    marlune::mkimage::Layout layout;
    Bytes stream;    // the kernel stream, header included
    Bytes raw_image; // the raw loader image
    Bytes file;      // the boot image file (ELF)
};

// RAM of a default board, which the builder checks images against by default.
std::uint32_t board_ram_size();

// Builder options that link the build tree's loader for ram_size bytes of
// RAM (by default the default board's).
marlune::mkimage::Options builder_options(const marlune::mkimage::LzmaSettings& lzma = {},
                                          std::uint32_t ram_size = board_ram_size());

// Compresses the kernel and builds its boot image for ram_size bytes of RAM.
BootImage build_image(std::span<const std::uint8_t> kernel, const marlune::mkimage::LzmaSettings& lzma = {},
                      std::uint32_t ram_size = board_ram_size());

// Links a ready kernel stream as it is. With check_header false the builder
// also takes a stream whose header the loader would refuse.
BootImage link_stream(std::span<const std::uint8_t> stream, bool check_header = true);

// The image with another properties byte in its kernel stream's header (in
// the stream, the raw image and the file alike), past the builder's checks
// of it; the layout stays that of the image as built.
BootImage with_properties_byte(BootImage image, std::uint8_t properties);

// The link address of the probe instruction of start-up's relocation test:
// the instruction after the delay slot of its branch-and-link to itself.
std::uint32_t probe_address(const BootImage& image);

// ---- payloads ---------------------------------------------------------------------

using marlune::host::read_file;
Bytes demo_kernel(); // the raw demo kernel, a few KB of real code

// ---- kernel stream headers -----------------------------------------------------------

// Sets the 64-bit little-endian uncompressed size field (header bytes 5 to 12).
void set_size_field(Bytes& stream, std::uint64_t size);
// Sets the 32-bit little-endian field at header offset `offset`.
void set_le32(Bytes& stream, std::size_t offset, std::uint32_t value);
// An LZMA-alone stream whose first symbol after a few literals is a match
// reaching back beyond the start of the output: a data error.
Bytes invalid_distance_stream(std::uint32_t kernel_size);
// An LZMA-alone stream that records no size (all ones) and whose first
// symbol is the end marker: 0 bytes decoded, no kernel.
Bytes end_marker_only_stream();
// The properties byte of lc, lp and pb: (pb * 5 + lp) * 9 + lc.
std::uint8_t properties_byte(unsigned lc, unsigned lp, unsigned pb);

// ---- registers ---------------------------------------------------------------------

// General registers (0 to 31), then hi and lo.
using Registers = std::array<std::uint32_t, 34>;
// Gives every register but zero a value of its own, none of them an address
// or constant of the loader; returns the values set.
Registers set_distinct_registers(Board& board, std::uint32_t seed);
Registers registers(const Board& board);
// The boot firmware's four argument words (a0 to a3) out of a register set.
std::array<std::uint32_t, 4> argument_words(const Registers& r);

// ---- placing the loader --------------------------------------------------------------

// The boot_main entry state: the raw loader image at the link base, sp at the
// first stack pointer, every other register distinct, Config K0 cacheable,
// the pc at boot_main. The BSS words hold bss_fill, on which boot_main must
// not rely. Returns the registers as set.
constexpr std::uint32_t bss_fill = 0xB55B55B5;
Registers enter_boot_main(Board& board, const BootImage& image);

// Paints [begin, end) with `word` (big-endian), so that lowest_changed()
// shows afterwards how far down a run wrote.
void paint(Board& board, std::uint32_t begin, std::uint32_t end, std::uint32_t word);
// The lowest address in [begin, end) whose word differs from `word`; end if none.
std::uint32_t lowest_changed(const Board& board, std::uint32_t begin, std::uint32_t end, std::uint32_t word);

// ---- stores ------------------------------------------------------------------------

struct Span {
    std::uint32_t begin, end; // [begin, end), KSEG0 addresses
};
// Forbids stores to every byte of the board's RAM outside `allowed`.
void forbid_all_but(Board& board, std::vector<Span> allowed);
// No forbidden store happened; else the first few, described.
::testing::AssertionResult no_forbidden_stores(const Board& board);

// ---- cache trace --------------------------------------------------------------------

// `events` is exactly one ascending pass over `lines` 32-byte lines from
// `first`, each line Hit_Writeback_Inv_D then Hit_Invalidate_I on its address,
// followed by `syncs` sync instructions and nothing else.
::testing::AssertionResult is_line_pass(const std::vector<marlune::board::TraceEvent>& events,
                                        std::uint32_t first, std::uint32_t lines, unsigned syncs);

// Lines that hold a byte of [start, start + length).
std::uint32_t lines_over(std::uint32_t start, std::uint32_t length);

} // namespace boot_fixture
