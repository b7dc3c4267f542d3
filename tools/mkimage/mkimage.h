// The image builder: turns a kernel into the boot image file.
//
// A build compresses the kernel into an LZMA-alone kernel stream, links the
// loader archive at the link base with the stream as the image's last bytes,
// cuts the raw loader image out of that link and wraps it into the boot image
// file with the cross binutils. Every limit of the memory map is checked on
// the way; a build that breaks one, or fails, throws Error and writes no
// file: an existing output keeps what it had.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "marlune/constants.h"

namespace marlune::mkimage {

// A refused or failed build. what() is one line that names the file concerned
// and the limit or step that failed; the command-line tool puts its own name
// in front of it. A file that cannot be read and a temporary directory that
// cannot be made throw host::FileError instead, whose what() has the same form.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A build stopped by a signal that an InterruptScope recorded. It leaves
// nothing behind: no temporary directory, no temporary file next to a
// destination, no output (a destination keeps what it had).
class Interrupted : public Error {
public:
    explicit Interrupted(int signal);
    int signal() const { return signal_; }

private:
    int signal_;
};

// While one lives, SIGINT, SIGTERM and SIGHUP, each unless it was ignored
// when the scope began, only record their arrival (the handler does nothing
// else, so it is async-signal-safe). A build in progress notices at its next
// check (between its steps, in the compression's progress, while it reads a
// FIFO, while a cross tool runs, which is then terminated and awaited) and
// throws Interrupted as its temporaries go. Its outputs are put in place with
// the signals blocked, so that each is there complete or not at all. The
// destructor restores the signals' previous actions and forgets the record.
// One scope at a time.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // The first signal recorded, 0 if none.
    int signal() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Defaults: the LZMA settings of a real kernel's image, and 32 MiB of board RAM.
inline constexpr unsigned default_lc = 1;
inline constexpr unsigned default_lp = 2;
inline constexpr unsigned default_pb = 2;
inline constexpr std::uint32_t default_dict_size = 0x00800000; // 8 MiB
inline constexpr std::uint64_t default_ram_size = 0x02000000;

// Ranges the builder accepts: those of the properties byte, the encoder's
// dictionary, and RAM as reached through KSEG0 (512 MiB).
inline constexpr unsigned max_lc = 8;
inline constexpr unsigned max_lp = 4;
inline constexpr unsigned max_pb = 4;
inline constexpr std::uint32_t min_dict_size = 0x00001000; // 4 KiB
inline constexpr std::uint32_t max_dict_size = 0x40000000; // 1 GiB
inline constexpr std::uint64_t max_ram_size = 0x20000000;

// File offset and alignment of the boot image file's one loadable segment.
inline constexpr std::uint32_t image_segment_offset = 0x1000;

struct LzmaSettings {
    unsigned lc = default_lc;
    unsigned lp = default_lp;
    unsigned pb = default_pb;
    std::uint32_t dict_size = default_dict_size;
};

// Called while compressing with the kernel bytes consumed so far and the
// kernel's length; the last call has done == total.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Options {
    LzmaSettings lzma;
    std::uint64_t ram_size = default_ram_size; // board RAM from physical 0
    std::string loader_dir;   // holds libmarlune_loader.a and loader.ld; empty: default_loader_dir()
    std::string cross_prefix; // empty: default_cross_prefix()
    std::string raw_output;   // when not empty, the raw loader image is written here too
    ProgressFn progress;      // compression progress, if wanted
    // link_stream() only: refuse a stream whose header the loader would
    // refuse or that does not decode as the loader requires (decode_stream).
    // Tests that need a deliberately broken stream on the board turn this
    // off; the layout limits (stream length, copy, RAM) hold regardless.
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

// Builds the boot image file `output` from the raw kernel image's bytes.
// kernel_name is how messages name the kernel; every failure, whatever its
// cause, is an Error or host::FileError naming a file.
BuildResult build_image(std::span<const std::uint8_t> kernel, const std::string& kernel_name,
                        const std::string& output, const Options& options);

// The same, reading the kernel from kernel_path, which may be any kind of
// file: at most one byte more than the kernel window is read. Refuses an ELF
// file (the raw kernel image is needed).
BuildResult build_image_file(const std::string& kernel_path, const std::string& output,
                             const Options& options);

// Links a ready LZMA-alone kernel stream as it is (options.lzma plays no part).
BuildResult link_stream(std::span<const std::uint8_t> stream, const std::string& stream_name,
                        const std::string& output, const Options& options);

// The same, reading the stream from stream_path with the bound of
// build_image_file: a stream longer than the kernel window cannot fit.
BuildResult link_stream_file(const std::string& stream_path, const std::string& output,
                             const Options& options);

// Decodes the kernel stream on the host as the loader will at boot, with the
// same decoder and end rule, and returns the kernel it gives: exactly the
// recorded size, the range coder finished or the end marker right there;
// or, with a size field of all ones, the bytes up to an end marker that
// comes after 1 to 24,772,608 bytes. Throws Error naming `name` for any
// stream that the loader would refuse.
std::vector<std::uint8_t> decode_stream(std::span<const std::uint8_t> stream, const std::string& name);

// The kernel as an LZMA-alone stream: properties byte, dictionary size and
// the kernel's true length in the 13-byte header, no end marker.
std::vector<std::uint8_t> compress_kernel(std::span<const std::uint8_t> kernel, const LzmaSettings& settings,
                                          const ProgressFn& progress = {});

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
