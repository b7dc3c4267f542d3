// Boot benchmark: builds the boot image of a kernel (by default the
// reference kernel, the demo kernel padded to the size of a real one), boots
// it on the emulated board from the boot firmware's jump to the hand-off,
// and prints byte sizes, instruction counts per phase and the stack depth.
// Then it compresses the kernel and a second kernel-like payload, real MIPS
// big-endian code and data from the cross toolchain's shared libraries, with
// the image builder's encoder and with the reference encoder lzma_alone at
// the same settings, and prints both streams' sizes and wall times side by
// side.
//
// Instruction counts on the board are exact and repeatable, so they are the
// measure of the loader's speed; the boot is not timed. Wall-clock times of
// the compression are measured here and nowhere else.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "tools/mkimage/mkimage.h"
#include "tools/support/host_support.h"

#ifndef MARLUNE_BENCH_CROSS_LIB_DIR
#error "MARLUNE_BENCH_CROSS_LIB_DIR must name the directory of the MIPS big-endian shared libraries"
#endif

extern char** environ;

namespace {

namespace mk = marlune::mkimage;
using marlune::board::Board;
using marlune::board::StopReason;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t paint = 0xA5A5A5A5;

// The second payload: MIPS big-endian shared libraries that the cross
// compiler's packages install, concatenated in this order (about 5.5 MB).
constexpr const char* library_payload[] = {"libstdc++.so.6", "libc.so.6",     "libm.so.6",
                                           "libgomp.so.1",   "libgcc_s.so.1", "ld.so.1"};

void row(const char* what, std::uint64_t value, const char* unit)
{
    std::printf("  %-44s %12llu %s\n", what, static_cast<unsigned long long>(value), unit);
}

// A stream's size and the wall time it took, as one row.
void timed_row(const char* what, std::uint64_t bytes, double seconds)
{
    std::printf("    %-42s %12llu bytes %8.2f s\n", what, static_cast<unsigned long long>(bytes), seconds);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The image builder's kernel stream of `input` at the default settings, and
// the wall time of the compression.
Bytes builder_stream(const Bytes& input, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    Bytes stream = mk::compress_kernel(input, mk::LzmaSettings{});
    seconds = seconds_since(start);
    return stream;
}

// The full path of `name` in a directory of PATH, or "" when none holds it.
std::string find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = (end == start ? "." : dirs.substr(start, end - start)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// log2 of a dictionary size that is a power of two, lzma_alone's -d.
unsigned dict_log2(std::uint32_t size)
{
    unsigned n = 0;
    while ((std::uint32_t{1} << n) < size)
        ++n;
    return n;
}

struct Timed {
    std::uint64_t bytes;
    double seconds;
};

// Runs `program` e INPUT OUTPUT at the builder's default settings as a child,
// its output discarded; the stream's size and the child's wall time, or
// nothing (with `why` set) when it fails.
std::optional<Timed> run_lzma_alone(const std::string& program, const std::string& input,
                                    const std::string& output, std::string& why)
{
    const mk::LzmaSettings s;
    std::vector<std::string> args = {program,
                                     "e",
                                     input,
                                     output,
                                     "-lc" + std::to_string(s.lc),
                                     "-lp" + std::to_string(s.lp),
                                     "-pb" + std::to_string(s.pb),
                                     "-d" + std::to_string(dict_log2(s.dict_size))};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        why = "cannot run: " + std::string(std::strerror(err));
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = seconds_since(start);
    struct stat st;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(output.c_str(), &st) != 0) {
        why = "failed";
        return std::nullopt;
    }
    return Timed{static_cast<std::uint64_t>(st.st_size), seconds};
}

// The rows of one payload: the builder's stream, lzma_alone's stream (when
// `lzma_alone` names the program) and the ratios of sizes and times.
void compare(const std::string& title, const std::string& input_path, std::uint64_t input_size,
             const Bytes& stream, double seconds, const std::string& lzma_alone,
             const marlune::host::TempDir& dir)
{
    std::printf("  %s (%llu bytes)\n", title.c_str(), static_cast<unsigned long long>(input_size));
    timed_row("image builder", stream.size(), seconds);
    if (lzma_alone.empty()) {
        std::printf("    lzma_alone: not found on PATH, row skipped\n");
        return;
    }
    std::string why;
    const std::optional<Timed> reference =
        run_lzma_alone(lzma_alone, input_path, dir / "reference.lzma", why);
    if (!reference) {
        std::printf("    lzma_alone (%s): %s, row skipped\n", lzma_alone.c_str(), why.c_str());
        return;
    }
    timed_row("lzma_alone", reference->bytes, reference->seconds);
    std::printf("    %-42s %12.4f size  %8.3f time\n", "image builder / lzma_alone",
                static_cast<double>(stream.size()) / static_cast<double>(reference->bytes),
                seconds / reference->seconds);
}

// The kernel's stream against lzma_alone's, then the same for the library payload.
void compare_encoders(const std::string& kernel_path, const Bytes& kernel, const Bytes& kernel_stream,
                      double kernel_seconds, const marlune::host::TempDir& dir)
{
    const mk::LzmaSettings s;
    const std::string lzma_alone = find_on_path("lzma_alone");
    std::printf("stream size and compression wall time against lzma_alone (lc %u, lp %u, pb %u, "
                "dictionary %u bytes)\n",
                s.lc, s.lp, s.pb, s.dict_size);
    compare(kernel_path, kernel_path, kernel.size(), kernel_stream, kernel_seconds, lzma_alone, dir);

    const std::string lib_dir = MARLUNE_BENCH_CROSS_LIB_DIR;
    Bytes libraries;
    std::string names;
    for (const char* name : library_payload) {
        const std::string path = lib_dir + "/" + name;
        if (::access(path.c_str(), R_OK) != 0) {
            std::printf("  MIPS libraries: %s is missing (the cross compiler's packages install it), "
                        "payload skipped\n",
                        path.c_str());
            return;
        }
        const Bytes bytes = marlune::host::read_file(path);
        libraries.insert(libraries.end(), bytes.begin(), bytes.end());
        names += std::string(names.empty() ? "" : " ") + name;
    }
    const std::string libraries_path = dir / "mips-libraries.bin";
    {
        std::FILE* f = std::fopen(libraries_path.c_str(), "wb");
        const bool ok = f && std::fwrite(libraries.data(), 1, libraries.size(), f) == libraries.size();
        if (!f || std::fclose(f) != 0 || !ok)
            throw std::runtime_error(libraries_path + ": cannot write");
    }
    double seconds = 0;
    const Bytes stream = builder_stream(libraries, seconds);
    compare("MIPS libraries of " + lib_dir + ": " + names, libraries_path, libraries.size(), stream, seconds,
            lzma_alone, dir);
}

int run(const std::string& kernel_path)
{
    const marlune::host::TempDir dir("marlune-bench");
    const std::string image_path = dir / "boot.elf";
    const Bytes kernel = marlune::host::read_file(kernel_path);
    mk::check_kernel_size(kernel.size(), kernel_path);
    double kernel_seconds = 0;
    const Bytes kernel_stream = builder_stream(kernel, kernel_seconds);
    // The decoding check that every build runs before it links, timed alone
    // (link_stream below runs it once more as part of the build).
    const auto check_start = std::chrono::steady_clock::now();
    const Bytes decoded = mk::decode_stream(kernel_stream, kernel_path);
    const double check_seconds = seconds_since(check_start);
    if (decoded != kernel)
        throw std::runtime_error(kernel_path + ": the stream does not decode back to the kernel");
    mk::Options options;
    const auto built = mk::link_stream(kernel_stream, kernel_path, image_path, options);
    const auto& l = built.layout;
    const auto image_file = marlune::host::read_file(image_path);

    Board board;
    board.load_elf(image_file);
    // Paint the stack so that its deepest use shows after the boot.
    for (std::uint32_t a = l.bss_end; a < l.stack_top; a += 4)
        board.write_word(a, paint);

    const std::uint32_t run_offset = MARLUNE_KERNEL_LOAD_ADDR - MARLUNE_LINK_BASE;
    const auto startup_run = board.count_range(MARLUNE_KERNEL_LOAD_ADDR, l.decoder_start + run_offset);
    const auto loader_own = board.count_range(MARLUNE_LINK_BASE, l.decoder_start);
    const auto decoder = board.count_range(l.decoder_start, l.stream_start);

    const auto stop = board.run();
    if (stop.reason != StopReason::hand_off) {
        std::fprintf(stderr, "marlune-bench: %s: the boot did not reach the kernel: %s\n",
                     kernel_path.c_str(), marlune::board::describe(stop).c_str());
        return 1;
    }

    std::uint32_t deepest = l.stack_top;
    for (std::uint32_t a = l.bss_end; a < l.stack_top; a += 4) {
        if (board.read_word(a) != paint) {
            deepest = a;
            break;
        }
    }

    std::printf("Boot of %s\n", kernel_path.c_str());
    std::printf("sizes\n");
    row("kernel", l.kernel_size, "bytes");
    row("kernel stream", l.stream_length, "bytes");
    row("loader code before the decoder", l.decoder_start - MARLUNE_LINK_BASE, "bytes");
    row("decoder code and read-only data", l.stream_start - l.decoder_start, "bytes");
    row("raw loader image", l.image_size, "bytes");
    row("boot image file", image_file.size(), "bytes");
    row("decoder workspace", l.workspace_end - l.workspace_base, "bytes");
    std::printf("instructions to the hand-off\n");
    row("start-up at the run address (copy, caches)", board.instructions_in(startup_run), "");
    row("loader code at the link base", board.instructions_in(loader_own), "");
    row("LZMA decoder", board.instructions_in(decoder), "");
    row("total", board.instructions(), "");
    std::printf("stack\n");
    row("deepest use below the stack top", l.stack_top - deepest, "bytes");
    std::printf("image builder, host wall time\n");
    std::printf("  %-44s %12.2f s\n", "compressing the kernel", kernel_seconds);
    std::printf("  %-44s %12.2f s\n", "decoding check of the stream before the link", check_seconds);
    std::fflush(stdout);
    compare_encoders(kernel_path, kernel, kernel_stream, kernel_seconds, dir);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && std::string(argv[1]) == "--help")) {
        std::printf("usage: marlune-bench [KERNEL]\n\n"
                    "Builds the boot image of KERNEL (default: the reference kernel of the\n"
                    "build tree) and boots it on the emulated board to the hand-off, then\n"
                    "prints sizes, instruction counts per phase and the stack depth. Then\n"
                    "compares the image builder's stream size and compression wall time\n"
                    "with lzma_alone's (found on PATH) for KERNEL and for the MIPS shared\n"
                    "libraries of the cross toolchain.\n");
        return argc == 2 ? 0 : 2;
    }
    const std::string kernel = argc == 2 ? argv[1] : MARLUNE_BENCH_DEFAULT_KERNEL;
    try {
        return run(kernel);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlune-bench: %s\n", e.what());
        return 1;
    }
}
