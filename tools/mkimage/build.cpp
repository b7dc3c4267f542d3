// The build: limits, the loader link, the raw loader image and its wrapping.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <unistd.h>

#include "boot/kernel_size.h"
#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"
#include "tools/support/host_support.h"

#ifndef MARLUNE_MKIMAGE_BUILD_LOADER_DIR
#error "MARLUNE_MKIMAGE_BUILD_LOADER_DIR must name the build tree's loader directory"
#endif
#ifndef MARLUNE_MKIMAGE_INSTALL_LOADER_DIR
#error "MARLUNE_MKIMAGE_INSTALL_LOADER_DIR must name the loader directory relative to the installed tool"
#endif
#ifndef MARLUNE_MKIMAGE_CROSS_PREFIX
#error "MARLUNE_MKIMAGE_CROSS_PREFIX must give the default prefix of the cross tools"
#endif

namespace marlune::mkimage {

using host::hex;

namespace {

constexpr const char* loader_archive_name = "libmarlune_loader.a";
constexpr const char* loader_script_name = "loader.ld";
// The raw image's file name gives the wrapper's _binary_loader_bin_* symbols.
constexpr const char* raw_image_name = "loader.bin";
constexpr std::uint64_t all_ones_size = ~std::uint64_t(0);

std::string range_error(const std::string& name, const char* what, std::uint64_t value, std::uint64_t lo,
                        std::uint64_t hi)
{
    return name + ": " + what + " " + std::to_string(value) + " is outside " + std::to_string(lo) + " to " +
           std::to_string(hi);
}

// The tool's output as one line.
std::string one_line(const std::string& output)
{
    std::string line;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string part = output.substr(start, end - start);
        start = end + 1;
        if (part.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!line.empty())
            line += "; ";
        line += part;
    }
    constexpr std::size_t limit = 400;
    if (line.size() > limit)
        line = line.substr(0, limit) + "...";
    return line.empty() ? "no message" : line;
}

class Toolchain {
public:
    Toolchain(std::string prefix, const host::TempDir& dir) : prefix_(std::move(prefix)), dir_(dir) {}

    // Runs prefix+tool in the temporary directory; a failure becomes one line naming `file`.
    void run(const std::string& tool, std::vector<std::string> args, const std::string& file,
             const char* step) const
    {
        args.insert(args.begin(), prefix_ + tool);
        std::string output;
        int status = detail::run_tool(args, dir_.path(), output);
        if (status != 0)
            throw Error(file + ": " + step + " failed (" + args[0] + "): " + one_line(output));
    }

private:
    std::string prefix_;
    const host::TempDir& dir_;
};

std::string wrap_script()
{
    std::string script = "OUTPUT_FORMAT(\"elf32-tradbigmips\")\n"
                         "OUTPUT_ARCH(mips)\n"
                         "ENTRY(startup)\n"
                         "SECTIONS\n"
                         "{\n";
    script += "  . = " + hex(MARLUNE_KERNEL_LOAD_ADDR) + ";\n";
    script += "  .text : { startup = .; *(.text) }\n"
              "}\n";
    return script;
}

std::span<const std::uint8_t> as_bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string absolute(const std::string& path)
{
    return std::filesystem::absolute(path).lexically_normal().string();
}

void require_readable(const std::string& path)
{
    if (::access(path.c_str(), R_OK) != 0)
        throw Error(path + ": cannot read: " + std::strerror(errno));
}

// The checked destinations of a build: the boot image file and, when asked
// for, the raw loader image.
struct Outputs {
    detail::Destination image;
    std::optional<detail::Destination> raw;
};

// Refuses outputs that could not be written, before seconds of compression,
// and outputs that would overwrite the input file `input` (when not empty)
// or each other.
Outputs check_outputs(const std::string& output, const Options& options, const std::string& input)
{
    const std::string& raw = options.raw_output;
    if (!input.empty() && detail::same_file(output, input))
        throw Error(output + ": output is the same file as the input " + input);
    if (!raw.empty() && !input.empty() && detail::same_file(raw, input))
        throw Error(raw + ": raw output is the same file as the input " + input);
    if (!raw.empty() && detail::same_file(raw, output))
        throw Error(raw + ": raw output is the same file as the output " + output);
    Outputs outputs{detail::check_destination(output), std::nullopt};
    if (!raw.empty())
        outputs.raw = detail::check_destination(raw);
    return outputs;
}

struct LoaderFiles {
    std::string archive;
    std::string script;
};

LoaderFiles find_loader(const Options& options)
{
    std::string dir = absolute(options.loader_dir.empty() ? default_loader_dir() : options.loader_dir);
    LoaderFiles files{dir + "/" + loader_archive_name, dir + "/" + loader_script_name};
    require_readable(files.archive);
    require_readable(files.script);
    return files;
}

void check_ram_size(std::uint64_t ram_size, const std::string& name)
{
    if (ram_size < 1 || ram_size > max_ram_size)
        throw Error(range_error(name, "RAM size", ram_size, 1, max_ram_size));
}

void check_header(const detail::StreamHeader& header, const std::string& name)
{
    if (!header.valid)
        throw Error(name + ": stream header's properties byte " + std::to_string(header.properties) +
                    " is not below " + std::to_string(MARLUNE_LZMA_PROPS_LIMIT));
    // All ones records no size: the decoding check then asks for the end marker.
    if (header.size != all_ones_size)
        check_kernel_size(header.size, name);
}

// The prefix of the cross tools: the option's, else the default.
std::string cross_prefix(const Options& options)
{
    return options.cross_prefix.empty() ? default_cross_prefix() : options.cross_prefix;
}

// Refuses an ELF file: the builder takes the raw kernel image. A vmlinux as
// the linker wrote it would be decompressed to the load address with its ELF
// header first, and the jump into the kernel would run that header.
void check_raw_kernel(std::span<const std::uint8_t> kernel, const std::string& name, const Options& options)
{
    static constexpr std::uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
    if (kernel.size() >= sizeof elf_magic &&
        std::equal(std::begin(elf_magic), std::end(elf_magic), kernel.begin()))
        throw Error(name + ": is an ELF file; the raw kernel image is needed (e.g. " + cross_prefix(options) +
                    "objcopy -O binary vmlinux vmlinux.bin)");
}

// At most one byte more than the kernel window of the input file `path`:
// neither a kernel nor a stream longer than the window fits the image, and
// the bound keeps a device or FIFO without an end from filling the memory.
std::vector<std::uint8_t> read_input(const std::string& path)
{
    try {
        // An interruption ends a read that waits, such as one from a FIFO without a writer.
        return host::read_file(path, MARLUNE_KERNEL_WINDOW, [] { return detail::pending_interrupt() != 0; });
    } catch (const host::FileError&) {
        detail::check_interrupt();
        throw;
    }
}

// Refuses input that read_input found longer than the kernel window; `what`
// names its kind. A regular file's message gives its size.
void check_input_length(const std::vector<std::uint8_t>& bytes, const std::string& path, const char* what)
{
    if (bytes.size() <= MARLUNE_KERNEL_WINDOW)
        return;
    const std::string window = std::to_string(MARLUNE_KERNEL_WINDOW);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > MARLUNE_KERNEL_WINDOW)
        throw Error(path + ": " + what + " of " + std::to_string(size) +
                    " bytes exceeds the kernel window of " + window + " bytes");
    throw Error(path + ": " + what + " is larger than the kernel window of " + window + " bytes");
}

// Runs a build step, turning any failure that is not already one line naming
// its file (memory exhausted, a file system error, anything else) into an
// Error that names `name`, the input of the build.
template <class Step>
BuildResult named_failures(const std::string& name, Step&& step)
{
    try {
        return step();
    } catch (const Error&) {
        throw;
    } catch (const host::FileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(name + ": out of memory");
    } catch (const std::filesystem::filesystem_error& e) {
        throw Error((e.path1().empty() ? name : e.path1().string()) + ": " + e.code().message());
    } catch (const std::exception& e) {
        throw Error(name + ": " + e.what());
    }
}

// Links the stream into the boot image file `output` (and the raw image, if
// asked for) and puts them in place together. `input` is the input file, ""
// when the bytes came from memory. With the header checks on, the stream is
// first decoded as the loader will decode it; a stream compressed here must
// give back `kernel` byte for byte.
BuildResult link_image(std::vector<std::uint8_t> stream, const std::string& name, const std::string& input,
                       const std::string& output, const Options& options, bool check_stream_header,
                       std::span<const std::uint8_t> kernel = {})
{
    if (stream.size() < MARLUNE_STREAM_HEADER_SIZE)
        throw Error(name + ": kernel stream of " + std::to_string(stream.size()) +
                    " bytes is shorter than its " + std::to_string(MARLUNE_STREAM_HEADER_SIZE) +
                    "-byte header");
    const detail::StreamHeader header = detail::parse_stream_header(stream);
    if (check_stream_header)
        check_header(header, name);
    check_ram_size(options.ram_size, name);
    LoaderFiles loader = find_loader(options);
    const Outputs outputs = check_outputs(output, options, input);
    if (check_stream_header) {
        detail::check_interrupt();
        const std::vector<std::uint8_t> decoded = decode_stream(stream, name);
        if (!kernel.empty() && !std::equal(decoded.begin(), decoded.end(), kernel.begin(), kernel.end()))
            throw Error(name + ": the compressed kernel does not decode back to the kernel");
    }

    detail::check_interrupt();
    host::TempDir tmp("marlune-mkimage");
    Toolchain tools(cross_prefix(options), tmp);

    // The loader, linked at the link base with the stream as its last contents.
    detail::write_file(tmp.file("kernel_stream"), stream);
    tools.run("objcopy",
              {"-I", "binary", "-O", "elf32-tradbigmips", "-B", "mips", "--rename-section",
               ".data=.kernel_stream,alloc,load,readonly,data,contents", "kernel_stream", "kernel_stream.o"},
              name, "turning the kernel stream into an object");
    // The RAM end that the limits are checked against goes into the image:
    // the loader bounds the decoder workspace by it.
    const std::string ram_end =
        "--defsym=__ram_end=" + hex(std::uint64_t(MARLUNE_KSEG0_BASE) + options.ram_size);
    tools.run("ld",
              {"-T", loader.script, ram_end, "--gc-sections", "--orphan-handling=error", "--build-id=none",
               "-nostdlib", "-static", "-o", "loader.elf", "kernel_stream.o", loader.archive},
              loader.archive, "linking the loader");

    std::vector<std::uint8_t> loader_elf = host::read_file(tmp.file("loader.elf"));
    std::map<std::string, std::uint32_t> symbols;
    for (const elf32::Symbol& s : detail::read_symbols(loader_elf, loader.archive))
        if (ELF32_ST_BIND(s.info) == STB_GLOBAL)
            symbols[s.name] = s.value;
    auto symbol = [&](const char* sym) {
        auto it = symbols.find(sym);
        if (it == symbols.end())
            throw Error(loader.script + ": the loader's link defines no " + sym);
        return it->second;
    };
    auto expect = [&](const char* sym, std::uint32_t actual, std::uint64_t expected) {
        if (actual != expected)
            throw Error(loader.script + ": the loader's link puts " + sym + " at " + hex(actual) +
                        ", expected " + hex(expected));
    };

    Layout l{};
    const std::uint32_t startup = symbol("startup");
    l.boot_main = symbol("boot_main");
    l.decoder_start = symbol("__decoder_start");
    l.stream_start = symbol("__stream_start");
    l.stream_end = symbol("__stream_end");
    l.stream_length = static_cast<std::uint32_t>(stream.size());
    l.bss_start = symbol("__bss_start");
    l.bss_end = symbol("__bss_end");
    l.stack_top = symbol("__stack_top");
    l.first_sp = symbol("__first_sp");
    l.workspace_base = symbol("__workspace_base");
    const std::uint32_t image_end = symbol("__image_end");
    expect("startup", startup, MARLUNE_LINK_BASE);
    expect("__stream_start", l.stream_start, host::align_up(l.stream_start, MARLUNE_RODATA_ALIGN));
    expect("__stream_end", l.stream_end, std::uint64_t(l.stream_start) + stream.size());
    expect("__image_end", image_end, l.stream_end);
    expect("__bss_start", l.bss_start, host::align_up(image_end, MARLUNE_BSS_ALIGN));
    expect("__bss_end", l.bss_end, std::uint64_t(l.bss_start) + MARLUNE_BSS_SIZE);
    expect("__stack_top", l.stack_top, std::uint64_t(l.bss_end) + MARLUNE_STACK_SIZE);
    expect("__first_sp", l.first_sp, std::uint64_t(l.stack_top) - MARLUNE_ARG_SAVE_AREA);
    expect("__workspace_base", l.workspace_base, l.stack_top);
    l.image_size = image_end - MARLUNE_LINK_BASE;
    l.copy_length = l.bss_start - MARLUNE_LINK_BASE;
    l.kernel_size = static_cast<std::uint32_t>(header.size);
    l.lc = header.lc;
    l.lp = header.lp;
    l.pb = header.pb;
    l.workspace_end = l.workspace_base;
    if (header.valid) {
        std::uint64_t end = std::uint64_t(l.workspace_base) + 4ull * workspace_cells(l.lc, l.lp);
        l.workspace_end = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(end);
    }
    check_layout(l, options.ram_size, name);

    // The raw loader image, then the boot image file around it.
    tools.run("objcopy", {"-O", "binary", "-j", ".image", "loader.elf", raw_image_name}, loader.archive,
              "cutting out the raw loader image");
    BuildResult result{l, std::move(stream), host::read_file(tmp.file(raw_image_name))};
    const std::vector<std::uint8_t>& raw = result.raw_image;
    const std::size_t stream_offset = l.stream_start - MARLUNE_LINK_BASE;
    if (raw.size() != l.image_size ||
        !std::equal(result.stream.begin(), result.stream.end(), raw.begin() + stream_offset))
        throw Error(loader.archive + ": the raw loader image does not end with the kernel stream");

    tools.run("objcopy",
              {"-I", "binary", "-O", "elf32-tradbigmips", "-B", "mips", "--rename-section",
               ".data=.text,alloc,load,readonly,code,contents", raw_image_name, "loader_bin.o"},
              output, "turning the raw loader image into an object");
    detail::write_file(tmp.file("wrap.ld"), as_bytes(wrap_script()));
    tools.run("ld",
              {"-T", "wrap.ld", "-z", "max-page-size=" + hex(image_segment_offset), "--build-id=none",
               "-nostdlib", "-static", "-o", "boot.elf", "loader_bin.o"},
              output, "wrapping the raw loader image");
    std::vector<std::uint8_t> boot = host::read_file(tmp.file("boot.elf"));
    detail::verify_boot_image(boot, raw, output);

    // Both outputs complete next to their destinations before either is put in place.
    detail::check_interrupt();
    detail::PendingFile image_file(outputs.image, boot);
    std::optional<detail::PendingFile> raw_file;
    if (outputs.raw)
        raw_file.emplace(*outputs.raw, raw);
    std::vector<detail::PendingFile*> files{&image_file};
    if (raw_file)
        files.push_back(&*raw_file);
    detail::commit_files(files);
    return result;
}

// The build of a raw kernel image; `input` as for link_image.
BuildResult build(std::span<const std::uint8_t> kernel, const std::string& kernel_name,
                  const std::string& input, const std::string& output, const Options& options)
{
    check_settings(options.lzma, options.ram_size, kernel_name);
    check_raw_kernel(kernel, kernel_name, options);
    check_kernel_size(kernel.size(), kernel_name);
    // Cheap refusals first: the compression takes seconds for a large kernel.
    find_loader(options);
    check_outputs(output, options, input);
    std::vector<std::uint8_t> stream;
    try {
        stream = compress_kernel(kernel, options.lzma, options.progress);
    } catch (const Interrupted&) {
        throw;
    } catch (const Error& e) {
        throw Error(kernel_name + ": " + e.what()); // the encoder's messages name no file
    }
    return link_image(std::move(stream), kernel_name, input, output, options, true, kernel);
}

} // namespace

detail::StreamHeader detail::parse_stream_header(std::span<const std::uint8_t> stream)
{
    StreamHeader h{};
    h.properties = stream[0];
    h.valid = h.properties < MARLUNE_LZMA_PROPS_LIMIT;
    if (h.valid) {
        h.lc = h.properties % MARLUNE_LZMA_LP_STEP;
        h.lp = h.properties % MARLUNE_LZMA_PB_STEP / MARLUNE_LZMA_LP_STEP;
        h.pb = h.properties / MARLUNE_LZMA_PB_STEP;
    }
    // Both fields are little-endian: the dictionary size after the properties
    // byte, then the 64-bit uncompressed size.
    for (int i = MARLUNE_LZMA_PROPS_SIZE - 1; i >= 1; --i)
        h.dict_size = h.dict_size << 8 | stream[i];
    for (int i = MARLUNE_STREAM_HEADER_SIZE - 1; i >= MARLUNE_LZMA_PROPS_SIZE; --i)
        h.size = h.size << 8 | stream[i];
    return h;
}

std::uint32_t workspace_cells(unsigned lc, unsigned lp) { return lzma_cells(lc, lp); }

void check_settings(const LzmaSettings& s, std::uint64_t ram_size, const std::string& name)
{
    if (s.lc > max_lc)
        throw Error(range_error(name, "lc", s.lc, 0, max_lc));
    if (s.lp > max_lp)
        throw Error(range_error(name, "lp", s.lp, 0, max_lp));
    if (s.pb > max_pb)
        throw Error(range_error(name, "pb", s.pb, 0, max_pb));
    if (s.dict_size < min_dict_size || s.dict_size > max_dict_size)
        throw Error(range_error(name, "dictionary size", s.dict_size, min_dict_size, max_dict_size));
    check_ram_size(ram_size, name);
}

void check_kernel_size(std::uint64_t size, const std::string& kernel_name)
{
    if (size == 0)
        throw Error(kernel_name + ": kernel is empty");
    if (size > MARLUNE_KERNEL_WINDOW)
        throw Error(kernel_name + ": kernel of " + std::to_string(size) +
                    " bytes exceeds the kernel window of " + std::to_string(MARLUNE_KERNEL_WINDOW) +
                    " bytes");
}

void check_layout(const Layout& l, std::uint64_t ram_size, const std::string& kernel_name)
{
    if (l.copy_length > MARLUNE_KERNEL_WINDOW)
        throw Error(kernel_name + ": loader copy of " + std::to_string(l.copy_length) +
                    " bytes (link base to BSS start) exceeds the kernel window of " +
                    std::to_string(MARLUNE_KERNEL_WINDOW) + " bytes");
    const std::uint64_t ram_end = std::uint64_t(MARLUNE_KSEG0_BASE) + ram_size;
    if (l.workspace_end > ram_end)
        throw Error(kernel_name + ": decoder workspace would end at " + hex(l.workspace_end) +
                    ", beyond the board's RAM of " + std::to_string(ram_size) + " bytes, which ends at " +
                    hex(ram_end));
}

std::string default_cross_prefix()
{
    const char* env = std::getenv("MARLUNE_CROSS_PREFIX");
    return env && *env ? env : MARLUNE_MKIMAGE_CROSS_PREFIX;
}

std::string default_loader_dir()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path dir =
            (exe.parent_path() / MARLUNE_MKIMAGE_INSTALL_LOADER_DIR).lexically_normal();
        if (std::filesystem::exists(dir / loader_archive_name, ec))
            return dir.string();
    }
    return MARLUNE_MKIMAGE_BUILD_LOADER_DIR;
}

BuildResult build_image(std::span<const std::uint8_t> kernel, const std::string& kernel_name,
                        const std::string& output, const Options& options)
{
    return named_failures(kernel_name, [&] { return build(kernel, kernel_name, "", output, options); });
}

BuildResult build_image_file(const std::string& kernel_path, const std::string& output,
                             const Options& options)
{
    return named_failures(kernel_path, [&] {
        check_settings(options.lzma, options.ram_size, kernel_path);
        check_outputs(output, options, kernel_path);
        const std::vector<std::uint8_t> kernel = read_input(kernel_path);
        // An ELF file is named as such even when it is too large as well.
        check_raw_kernel(kernel, kernel_path, options);
        check_input_length(kernel, kernel_path, "kernel");
        return build(kernel, kernel_path, kernel_path, output, options);
    });
}

BuildResult link_stream(std::span<const std::uint8_t> stream, const std::string& stream_name,
                        const std::string& output, const Options& options)
{
    return named_failures(stream_name, [&] {
        return link_image(std::vector<std::uint8_t>(stream.begin(), stream.end()), stream_name, "", output,
                          options, options.check_stream_header);
    });
}

BuildResult link_stream_file(const std::string& stream_path, const std::string& output,
                             const Options& options)
{
    return named_failures(stream_path, [&] {
        check_outputs(output, options, stream_path);
        std::vector<std::uint8_t> stream = read_input(stream_path);
        check_input_length(stream, stream_path, "kernel stream");
        return link_image(std::move(stream), stream_path, stream_path, output, options,
                          options.check_stream_header);
    });
}

} // namespace marlune::mkimage
