// The image builder: turns a kernel into the boot image file.
//
// A build compresses the kernel into an LZMA-alone kernel stream, links the
// loader archive at the link base with the stream as the image's last bytes,
// cuts the raw loader image out of that link and wraps it into the boot image
// file with the cross binutils. Every limit of the memory map is checked on
// the way; a build that breaks one throws Error and leaves no output file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "marlune/constants.h"

namespace marlune::mkimage {

// A refused or failed build. what() is one line that names the file concerned
// and the limit or step that failed; the command-line tool puts its own name
// in front of it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LzmaSettings {
    unsigned lc = MARLUNE_DEFAULT_LC;
    unsigned lp = MARLUNE_DEFAULT_LP;
    unsigned pb = MARLUNE_DEFAULT_PB;
    std::uint32_t dict_size = MARLUNE_DEFAULT_DICT_SIZE;
};

// Ranges the builder accepts.
inline constexpr unsigned max_lc = MARLUNE_LZMA_LC_MAX;
inline constexpr unsigned max_lp = MARLUNE_LZMA_LP_MAX;
inline constexpr unsigned max_pb = MARLUNE_LZMA_PB_MAX;
inline constexpr std::uint32_t min_dict_size = MARLUNE_LZMA_DICT_MIN;
inline constexpr std::uint32_t max_dict_size = MARLUNE_LZMA_DICT_MAX;
inline constexpr std::uint64_t max_ram_size = MARLUNE_KSEG0_SIZE;

// Called while compressing with the kernel bytes consumed so far and the
// kernel's length; the last call has done == total.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Options {
    LzmaSettings lzma;
    std::uint64_t ram_size = MARLUNE_DEFAULT_RAM_SIZE; // board RAM from physical 0
    std::string loader_dir;   // holds libmarlune_loader.a and loader.ld; empty: default_loader_dir()
    std::string cross_prefix; // empty: default_cross_prefix()
    std::string raw_output;   // when not empty, the raw loader image is written here too
    ProgressFn progress;      // compression progress, if wanted
    // link_stream() only: refuse a stream whose header the loader would
    // refuse or whose size field breaks the kernel window. Tests that need a
    // deliberately broken stream on the board turn this off; the layout
    // limits (stream length, copy, RAM) hold regardless.
    bool check_stream_header = true;
};

// The loader's layout as the link fixed it. Addresses are KSEG0 addresses.
struct Layout {
    std::uint32_t boot_main;     // link address of boot_main, which start-up enters
    std::uint32_t decoder_start; // first byte of the LZMA decoder's code
    std::uint32_t stream_start;  // first byte of the kernel stream
    std::uint32_t stream_end;    // just past its last byte: the image end
    std::uint32_t stream_length;
    std::uint32_t image_size; // bytes of the raw loader image
    std::uint32_t bss_start;  // the image end aligned up to the cache line
    std::uint32_t bss_end;
    std::uint32_t stack_top;
    std::uint32_t first_sp;
    std::uint32_t workspace_base; // the stack top
    std::uint32_t workspace_end;  // exclusive; the stack top when the header has no valid properties
    std::uint32_t copy_length;    // bytes that start-up moves: BSS start - link base
    std::uint32_t kernel_size;    // low 32 bits of the stream header's size field
    unsigned lc, lp, pb;          // from the stream header's properties byte (0 when it is 225 or more)
};

struct BuildResult {
    Layout layout;
    std::vector<std::uint8_t> stream;    // the kernel stream, header included
    std::vector<std::uint8_t> raw_image; // the raw loader image, the boot image's one segment
};

// Builds the boot image file `output` from the kernel bytes. kernel_name is
// how messages name the kernel.
BuildResult build_image(std::span<const std::uint8_t> kernel, const std::string& kernel_name,
                        const std::string& output, const Options& options);

// The same, reading the kernel from kernel_path.
BuildResult build_image_file(const std::string& kernel_path, const std::string& output,
                             const Options& options);

// Links a ready LZMA-alone kernel stream as it is (options.lzma plays no part).
BuildResult link_stream(std::span<const std::uint8_t> stream, const std::string& stream_name,
                        const std::string& output, const Options& options);

// The kernel as an LZMA-alone stream: properties byte, dictionary size and
// the kernel's true length in the 13-byte header, no end marker.
std::vector<std::uint8_t> compress_kernel(std::span<const std::uint8_t> kernel, const LzmaSettings& settings,
                                          const ProgressFn& progress = {});

// The whole file; throws Error naming it when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// Refuses settings outside the ranges above; messages name the kernel.
void check_settings(const LzmaSettings& settings, std::uint64_t ram_size, const std::string& kernel_name);

// Refuses an empty kernel and one that does not fit the kernel window.
void check_kernel_size(std::uint64_t size, const std::string& kernel_name);

// Refuses a layout whose copy would overlap itself or whose decoder
// workspace would end beyond the board's RAM.
void check_layout(const Layout& layout, std::uint64_t ram_size, const std::string& kernel_name);

// Probability cells of the decoder: 1846 + (768 << (lc + lp)).
std::uint32_t workspace_cells(unsigned lc, unsigned lp);

// Where the loader archive and its link description are looked for: next
// to an installed executable (<prefix>/share/marlune), else the build tree.
std::string default_loader_dir();

// MARLUNE_CROSS_PREFIX from the environment, else the configured prefix.
std::string default_cross_prefix();

} // namespace marlune::mkimage
