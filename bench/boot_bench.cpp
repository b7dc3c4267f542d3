// Boot benchmark: builds the boot image of a kernel (by default the
// reference kernel, the demo kernel padded to the size of a real one), boots
// it on the emulated board from the boot firmware's jump to the hand-off,
// and prints byte sizes, instruction counts per phase and the stack depth.
//
// Instruction counts on the board are exact and repeatable, so they are the
// measure of the loader's speed; nothing here is timed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "tools/mkimage/mkimage.h"

namespace {

namespace fs = std::filesystem;
using marlune::board::Board;
using marlune::board::StopReason;

constexpr std::uint32_t paint = 0xA5A5A5A5;

void row(const char* what, std::uint64_t value, const char* unit)
{
    std::printf("  %-44s %12llu %s\n", what, static_cast<unsigned long long>(value), unit);
}

int run(const std::string& kernel_path)
{
    char pattern[] = "/tmp/marlune-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a temporary directory");
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    const std::string image_path = (dir / "boot.elf").string();
    marlune::mkimage::Options options;
    const auto built = marlune::mkimage::build_image_file(kernel_path, image_path, options);
    const auto& l = built.layout;
    const auto image_file = marlune::board::read_file(image_path);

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
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && std::string(argv[1]) == "--help")) {
        std::printf("usage: marlune-bench [KERNEL]\n\n"
                    "Builds the boot image of KERNEL (default: the reference kernel of the\n"
                    "build tree) and boots it on the emulated board to the hand-off, then\n"
                    "prints sizes, instruction counts per phase and the stack depth.\n");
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
