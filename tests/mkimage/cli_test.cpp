// marlune-mkimage as integrators run it: refusals, outputs, progress, install.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <csignal>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace mk = marlune::mkimage;
using namespace mkimage_test;

namespace {

// Inputs of window and window + 1 bytes stand on either side of the limit: the first must build,
// the second must be refused. Several expected messages spell the number out as 24772608, or
// 24772609 for one byte more, so a change here has to be carried into those strings too.
constexpr std::uint32_t window = 24772608;
// Start of each line the tool prints on failure. The refusal tests compare the whole of standard
// error with this prefix, the expected message and a newline, so one extra warning would fail
// them.
const std::string tool = "marlune-mkimage: ";
const Bytes elf_magic{0x7F, 'E', 'L', 'F'};

// A stream header: properties 0x6D, 8 MiB dictionary, the given 64-bit size.
Bytes stream_header(std::uint64_t size, std::uint8_t props = 0x6D)
{
    // One properties byte, then the dictionary size in little-endian order: 00 00 80 00 reads as
    // 0x00800000, which is 8 MiB. With the eight size bytes added below, the header is 13 bytes
    // long, so index 13 is the first byte of the compressed data.
    Bytes h{props, 0x00, 0x00, 0x80, 0x00};
    // Lowest byte first: a size of 1000, or 0x3E8, becomes E8 03 followed by six zero bytes.
    for (int i = 0; i < 8; ++i)
        h.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return h;
}

// Image offset of the stream start: fixed by the loader alone.
std::uint32_t stream_offset()
{
    // The offset is measured by building a real image instead of being written down, so it follows
    // changes in the loader's size. The 64 random bytes are just something to link, and the image
    // goes away with the scratch directory. Subtracting the address 0x81800000, at which the image
    // is linked, turns the stream's address into an offset within the raw image.
    ScratchDir dir;
    return mk::build_image(random_bytes(64, 1), "probe", dir / "probe.elf", test_options())
               .layout.stream_start -
           0x81800000;
}

// The arguments followed by the options that every test run needs.
std::vector<std::string> with_loader(std::vector<std::string> args)
{
    // The two options go at the end. A case that needs another prefix must therefore append its
    // own --cross-prefix after this call, since the last of a repeated option counts.
    args.insert(args.end(), {"--loader-dir", loader_dir(), "--cross-prefix", cross_prefix()});
    return args;
}

// Each test gets two fresh directories. Inputs, fake tools and reference images are kept out of
// `out`, so a test can compare the complete list of its entries and notice a temporary or
// half-written file beside the destination.
class Cli : public ::testing::Test {
protected:
    ScratchDir in;  // inputs
    ScratchDir out; // outputs only, so that anything left behind shows
};

// ---- refusals: one line, exit status 1, nothing written -------------------

struct Refusal {
    // Also becomes the last part of the generated test's name, so it has to be unique in the table
    // and made of characters that GoogleTest accepts there.
    const char* name;
    // Writes the inputs; returns the arguments and sets the expected message.
    std::function<std::vector<std::string>(const ScratchDir& in, const ScratchDir& out, std::string& expected,
                                           std::map<std::string, std::string>& env)>
        prepare;
};

// The fixture supplies the directories and the parameter supplies the case, so a new refusal needs
// just a new entry in the table below.
class CliRefusal : public Cli, public ::testing::WithParamInterface<Refusal> {};

// Runs one table entry. `prepare` must come first, because it creates the files, fills in the
// expected text and may add environment variables for the run. The checks then cover both streams,
// the exit status and the output directory, so a refusal that leaves even an empty file behind
// fails.
TEST_P(CliRefusal, OneLineNonZeroExitNoOutput)
{
    std::string expected;
    std::map<std::string, std::string> env;
    std::vector<std::string> args = GetParam().prepare(in, out, expected, env);
    RunResult r = run_mkimage(args, env);
    EXPECT_EQ(r.err, tool + expected + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
}

// Writes the kernel as in/vmlinux and builds a complete, valid command line around it. What a case
// passes in `extra` comes after the loader options and so overrides them: a second -o, for
// example, replaces out/boot.elf.
std::vector<std::string> kernel_args(const ScratchDir& in, const ScratchDir& out, const Bytes& kernel,
                                     std::vector<std::string> extra = {})
{
    write_bytes(in / "vmlinux", kernel);
    std::vector<std::string> args = with_loader({in / "vmlinux", "-o", out / "boot.elf"});
    args.insert(args.end(), extra.begin(), extra.end()); // the last of a repeated option counts
    return args;
}

// Each entry breaks one thing and leaves the rest of the command line usable, unless its point is
// which of two problems gets reported. The exact text is compared, so these strings also fix the
// wording of the messages.
const Refusal refusals[] = {
    {"EmptyKernel",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = in / "vmlinux" + ": kernel is empty";
         return kernel_args(in, out, {});
     }},
    {"KernelOneByteBeyondTheWindow",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // One byte more than KernelOfExactlyTheWindowIsAccepted uses, so the two tests together
         // pin the limit to the byte.
         write_sparse(in / "vmlinux", window + 1);
         expected = in / "vmlinux" + ": kernel of 24772609 bytes exceeds the kernel window of 24772608 bytes";
         return with_loader({in / "vmlinux", "-o", out / "boot.elf"});
     }},
    {"KernelIsAnElfFile",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // A size of 3000 bytes would be accepted, so the four magic bytes copied over the start
         // are the sole reason for the refusal.
         Bytes kernel = random_bytes(3000, 5);
         std::copy(elf_magic.begin(), elf_magic.end(), kernel.begin());
         expected = in / "vmlinux" + ": is an ELF file; the raw kernel image is needed (e.g. " +
                    cross_prefix() + "objcopy -O binary vmlinux vmlinux.bin)";
         return kernel_args(in, out, kernel);
     }},
    {"ElfFileBeyondTheWindowIsNamedAnElfFile",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // This input is both too large and an ELF file. An unstripped vmlinux is easily larger
         // than the window, and the hint about objcopy helps its user more than a size would, so
         // the ELF test has to win.
         write_sparse(in / "vmlinux", window + 1, elf_magic);
         expected = in / "vmlinux" + ": is an ELF file; the raw kernel image is needed (e.g. " +
                    cross_prefix() + "objcopy -O binary vmlinux vmlinux.bin)";
         return with_loader({in / "vmlinux", "-o", out / "boot.elf"});
     }},
    {"KernelFromADeviceWithoutAnEnd",
     [](const ScratchDir&, const ScratchDir& out, std::string& expected, auto&) {
         // No size can be given for an endless device, so the message says \"is larger than\"
         // where the one for a regular file states the byte count. The tool has to stop reading by
         // itself once the window is exceeded, or this case would not end.
         expected = "/dev/zero: kernel is larger than the kernel window of 24772608 bytes";
         return with_loader({"/dev/zero", "-o", out / "boot.elf"});
     }},
    {"StreamFileBeyondTheWindow",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // The header is valid and records a mere 1000 bytes, so what is refused is the size of
         // the file itself, not the size of the kernel it claims to hold.
         write_sparse(in / "kernel.lzma", window + 1, stream_header(1000));
         expected = in / "kernel.lzma" +
                    ": kernel stream of 24772609 bytes exceeds the kernel window of 24772608 bytes";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamFromADeviceWithoutAnEnd",
     [](const ScratchDir&, const ScratchDir& out, std::string& expected, auto&) {
         expected = "/dev/zero: kernel stream is larger than the kernel window of 24772608 bytes";
         return with_loader({"--stream", "/dev/zero", "-o", out / "boot.elf"});
     }},
    {"CopyLongerThanTheWindow",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // An image of window + 1 bytes: the copy runs to the next line, window + 32.
         write_sparse(in / "kernel.lzma", window - stream_offset() + 1, stream_header(1000));
         // The window is a multiple of 32 bytes (774144 times 32), so a single byte beyond it
         // moves the rounded end a whole line on: 24772608 + 32 = 24772640.
         expected = in / "kernel.lzma" +
                    ": loader copy of 24772640 bytes (link base to BSS start) exceeds the kernel window of "
                    "24772608 bytes";
         // Linked at 0x81800000, an image of this size ends just past 0x82fa0000, beyond the
         // default RAM's end at 0x82000000. The 512 MiB given here, the most that --ram-size
         // takes, keep that limit from interfering.
         return with_loader(
             {"--stream", in / "kernel.lzma", "-o", out / "boot.elf", "--ram-size", "0x20000000"});
     }},
    {"WorkspaceBeyondDefaultRam",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // The expected address comes from a library build of the same kernel with the same lc and
         // lp but the largest RAM, where the workspace fits. LZMA needs 768 << (lc + lp) literal
         // probabilities, here 768 << 12 = 3145728, and that is what makes the workspace outgrow
         // the default RAM. The options set here must match those passed to the tool below.
         Bytes kernel = random_bytes(2000, 9);
         mk::Options options = test_options();
         options.lzma.lc = 8;
         options.lzma.lp = 4;
         options.ram_size = mk::max_ram_size;
         ScratchDir probe;
         std::uint32_t end = mk::build_image(kernel, "k", probe / "k.elf", options).layout.workspace_end;
         // Room for \"0x\", eight digits and the terminating zero, 11 characters in all.
         char text[16];
         std::snprintf(text, sizeof text, "0x%08x", end);
         // RAM begins at 0x80000000, and 33554432 is 0x2000000, so the default RAM ends at
         // 0x82000000.
         expected = in / "vmlinux" + ": decoder workspace would end at " + text +
                    ", beyond the board's RAM of 33554432 bytes, which ends at 0x82000000";
         return kernel_args(in, out, kernel, {"--lc", "8", "--lp", "4"});
     }},
    {"RamOneByteShortOfTheWorkspace",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // Both builds use the same kernel and the default options, so the probe's workspace end
         // is also the tool's. The RAM size is then chosen to miss that end by exactly one byte.
         Bytes kernel = random_bytes(2000, 9);
         ScratchDir probe;
         std::uint32_t end =
             mk::build_image(kernel, "k", probe / "k.elf", test_options()).layout.workspace_end;
         // RAM starts at 0x80000000, so this size puts its end at `end` - 1. If the workspace
         // ended at 0x81c00000, for example, the board would get 29360127 bytes, ending at
         // 0x81bfffff.
         std::uint32_t ram = end - 0x80000000 - 1;
         // The longest result has 80 characters, counting a ten-digit size, so 96 leaves room for
         // the terminating zero.
         char text[96];
         std::snprintf(text, sizeof text, "0x%08x, beyond the board's RAM of %u bytes, which ends at 0x%08x",
                       end, ram, end - 1);
         expected = in / "vmlinux" + ": decoder workspace would end at " + text;
         return kernel_args(in, out, kernel, {"--ram-size", std::to_string(ram)});
     }},
    {"StreamShorterThanItsHeader",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // Dropping the last byte leaves 12 of the 13 header bytes, the longest input that is
         // still too short. StreamOfOnlyItsHeader covers the next length, which passes this check
         // and fails at decoding.
         Bytes header = stream_header(1000);
         header.pop_back();
         write_bytes(in / "kernel.lzma", header);
         expected = in / "kernel.lzma" + ": kernel stream of 12 bytes is shorter than its 13-byte header";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamMissing",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = in / "kernel.lzma" + ": cannot read: No such file or directory";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamIsADirectory",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = in.path() + ": cannot read: Is a directory";
         return with_loader({"--stream", in.path(), "-o", out / "boot.elf"});
     }},
    {"EmptyStream",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         write_bytes(in / "kernel.lzma", {});
         expected = in / "kernel.lzma" + ": kernel stream of 0 bytes is shorter than its 13-byte header";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamWithBadProperties",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // The properties byte is (pb * 5 + lp) * 9 + lc. With the largest values 4, 4 and 8 that
         // is 224, so 225 is the first one that no combination can produce.
         Bytes stream = stream_header(1000, 225);
         // Padding to 100 bytes takes the stream past the header length check, so that the
         // properties byte is what gets reported.
         stream.resize(100);
         write_bytes(in / "kernel.lzma", stream);
         expected = in / "kernel.lzma" + ": stream header's properties byte 225 is not below 225";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamWithoutSizeOrEndMarker",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // A size field of all ones is LZMA's way of saying that the size is unknown and that an
         // end marker closes the stream. It must not be taken for a huge size, which would give
         // the message about the window instead. The zeros that follow contain no such marker.
         Bytes stream = stream_header(~std::uint64_t(0));
         stream.resize(100);
         write_bytes(in / "kernel.lzma", stream);
         expected = in / "kernel.lzma" +
                    ": kernel stream records no size and does not end in its end marker after 1 to 24772608 "
                    "bytes (the kernel window); the loader would report a data error";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamOfOnlyItsHeader",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // Thirteen bytes are long enough to be a header, but the decoder then finds no data to
         // start with, let alone 1000 bytes of kernel.
         write_bytes(in / "kernel.lzma", stream_header(1000));
         expected = in / "kernel.lzma" +
                    ": kernel stream does not decode to exactly its recorded size of 1000 bytes and end there; "
                    "the loader would report a data error";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamOfGarbageAfterAValidHeader",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         Bytes stream = stream_header(1000);
         // With a fixed seed the garbage is the same in every run, so the case cannot happen to
         // decode one day and fail the next.
         const Bytes garbage = random_bytes(4000, 12);
         stream.insert(stream.end(), garbage.begin(), garbage.end());
         stream[13] = 0; // the range coder's first byte, so that decoding starts
         write_bytes(in / "kernel.lzma", stream);
         expected = in / "kernel.lzma" +
                    ": kernel stream does not decode to exactly its recorded size of 1000 bytes and end there; "
                    "the loader would report a data error";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"StreamSizeBeyondTheWindow",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // The file is small and the recorded size alone is too large. The message is the one a
         // raw kernel of that size gets, since both would overrun the window on the board.
         Bytes stream = stream_header(window + 1);
         stream.resize(100);
         write_bytes(in / "kernel.lzma", stream);
         expected =
             in / "kernel.lzma" + ": kernel of 24772609 bytes exceeds the kernel window of 24772608 bytes";
         return with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"});
     }},
    {"MissingKernel",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = in / "vmlinux" + ": cannot read: No such file or directory";
         return with_loader({in / "vmlinux", "-o", out / "boot.elf"});
     }},
    {"KernelIsADirectory",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = in.path() + ": cannot read: Is a directory";
         return with_loader({in.path(), "-o", out / "boot.elf"});
     }},
    {"OutputDirectoryMissing",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = out / "none/boot.elf" + ": cannot write: No such file or directory";
         // The second -o overrides the one that kernel_args has already put in.
         return kernel_args(in, out, random_bytes(100, 1), {"-o", out / "none/boot.elf"});
     }},
    {"RawOutputDirectoryMissing",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         // The image's own destination is writable here. The test still expects `out` to be empty,
         // so boot.elf must not be left behind when the raw output cannot be written.
         expected = out / "none/loader.bin" + ": cannot write: No such file or directory";
         return kernel_args(in, out, random_bytes(100, 1), {"--raw", out / "none/loader.bin"});
     }},
    {"CrossToolsMissing",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         expected = "/nonexistent/mips-objcopy: cannot run: No such file or directory";
         // Appended after the prefix from with_loader, so this one is used. The message also shows
         // that objcopy is the first of the cross tools to be run.
         return kernel_args(in, out, random_bytes(100, 1), {"--cross-prefix", "/nonexistent/mips-"});
     }},
    {"CrossPrefixFromTheEnvironment",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto& env) {
         write_bytes(in / "vmlinux", random_bytes(100, 1));
         env["MARLUNE_CROSS_PREFIX"] = "/nonexistent/env-";
         expected = "/nonexistent/env-objcopy: cannot run: No such file or directory";
         // The list is written out by hand because with_loader would add --cross-prefix, and then
         // the environment variable would not be what decides.
         return std::vector<std::string>{in / "vmlinux", "-o", out / "boot.elf", "--loader-dir",
                                         loader_dir()};
     }},
    {"LoaderDirectoryWithoutArchive",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected, auto&) {
         write_bytes(in / "vmlinux", random_bytes(100, 1));
         expected = in / "libmarlune_loader.a" + ": cannot read: No such file or directory";
         // The input directory holds nothing but vmlinux, so it can stand in for a loader
         // directory that lacks its archive.
         return std::vector<std::string>{in / "vmlinux", "-o", out / "boot.elf", "--loader-dir", in.path()};
     }},
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, CliRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return info.param.name; });
// clang-format on

// ---- outputs: a refused or failed build leaves every file as it was --------

// Every entry of a directory with what identifies its state: a regular
// file's inode, mode and content, a link's target, a directory's entries.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    // Keyed by name, so two snapshots compare equal whatever order the directory is read in.
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string path = e.path().string();
        // lstat describes a link itself rather than its target. That is what makes a link that was
        // replaced by a file visible, and it also works for a link whose target is missing.
        struct stat st;
        ::lstat(path.c_str(), &st);
        std::string state;
        if (S_ISLNK(st.st_mode)) {
            state = "link to " + std::filesystem::read_symlink(path).string();
        } else if (S_ISDIR(st.st_mode)) {
            // The names one level down are recorded, not what those files contain.
            state = "directory of";
            for (const auto& inner : std::filesystem::directory_iterator(path))
                state += " " + inner.path().filename().string();
        } else if (S_ISREG(st.st_mode)) {
            // Reading is limited to regular files: opening a FIFO that has no writer would block
            // the test, and one of the cases puts a FIFO among the outputs.
            const Bytes bytes = read_file(path);
            // The inode makes a replacement visible even when the new file has the same bytes and
            // mode, so rewriting a file with identical content under a new inode counts as a
            // change.
            state = "inode " + std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) + ": " +
                    std::string(bytes.begin(), bytes.end());
        } else {
            state = "mode " + std::to_string(st.st_mode);
        }
        entries[e.path().filename().string()] = state;
    }
    return entries;
}

// Cross tools whose objcopy is the real one and whose ld runs `ld_script`, a
// shell script body that gets the arguments and may exec REAL_LD; returns the prefix.
std::string fake_cross_tools(const ScratchDir& in, const std::string& ld_script)
{
    // The tools go into the input directory, so `out` still holds outputs alone. When called from
    // a KeptCase they exist before the snapshots are taken and therefore do not count as a change.
    const std::string dir = in / "tools";
    std::filesystem::create_directories(dir);
    const std::string real = cross_prefix();
    auto script = [&](const std::string& name, const std::string& body) {
        // REAL_LD is an ordinary variable of the script's own shell. That is enough for a body
        // that expands it in the same shell, as in exec \"$REAL_LD\" \"$@\".
        const std::string text = "#!/bin/sh\nREAL_LD=" + real + "ld\n" + body + "\n";
        write_bytes(dir + "/" + name, Bytes(text.begin(), text.end()));
        // The builder executes these files directly, so they need execute permission, which a
        // newly written file lacks.
        std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_all);
    };
    // With exec the real objcopy takes over the shell's process, so its exit status and output
    // reach the builder as if no script were in between.
    script("mips-objcopy", "exec " + real + "objcopy \"$@\"");
    script("mips-ld", ld_script);
    return dir + "/mips-";
}

// One refused or failing build. There is no environment here, unlike in Refusal, since these cases
// are driven by arguments and files alone.
struct KeptCase {
    const char* name;
    // Adds to the inputs and to the outputs keep.elf and keep.bin; returns
    // the arguments and sets the expected message.
    std::function<std::vector<std::string>(const ScratchDir& in, const ScratchDir& out,
                                           std::string& expected)>
        prepare;
};

// Complements CliRefusal, which starts from an empty output directory: here there is something to
// lose.
class CliKeepsFiles : public Cli, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(CliKeepsFiles, RefusedAndEveryFileLeftAsItWas)
{
    write_bytes(in / "vmlinux", random_bytes(3000, 8));
    // The old contents are short and readable so that a failed comparison is easy to understand.
    // keep.elf also gets mode 0600 below, which a file created with the usual umask would not
    // have, so a replacement shows in the mode as well.
    write_bytes(out / "keep.elf", Bytes{'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'});
    write_bytes(out / "keep.bin", Bytes{'o', 'l', 'd', ' ', 'r', 'a', 'w'});
    ::chmod((out / "keep.elf").c_str(), 0600);
    std::string expected;
    const std::vector<std::string> args = GetParam().prepare(in, out, expected);
    // Both snapshots have to come after `prepare`, which may itself add links, directories and
    // tools. Anything that differs once the tool has run is then the tool's doing.
    const auto inputs = snapshot(in.path());
    const auto outputs = snapshot(out.path());
    RunResult r = run_mkimage(args);
    EXPECT_EQ(r.err, tool + expected + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(in.path()), inputs);
    EXPECT_EQ(snapshot(out.path()), outputs);
}

// Names both outputs, so that a case can show that trouble with one of them also leaves the other
// alone.
std::vector<std::string> keep_args(const std::string& kernel, const std::string& output,
                                   const std::string& raw)
{
    return with_loader({kernel, "-o", output, "--raw", raw});
}

// The entries may rely on in/vmlinux, out/keep.elf and out/keep.bin, which the test body creates
// before it calls `prepare`.
const KeptCase kept_cases[] = {
    // Destinations that cannot be regular files, refused before compressing.
    {"RawOutputIsADirectory",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // The directory is given an entry of its own, so the snapshot would show it if the tool
         // emptied or replaced the directory.
         std::filesystem::create_directories(out / "some-dir/inside");
         expected = out / "some-dir" + ": cannot write: Is a directory";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "some-dir");
     }},
    {"OutputIsADirectory",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         std::filesystem::create_directory(out / "boot.elf");
         expected = out / "boot.elf" + ": cannot write: Is a directory";
         return keep_args(in / "vmlinux", out / "boot.elf", out / "keep.bin");
     }},
    {"RawOutputIsALinkToADirectory",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         std::filesystem::create_directory(out / "dir");
         // A relative target is resolved from the link's own directory, so \"dir\" means out/dir.
         // The message must name the path the user gave, not the one it leads to.
         std::filesystem::create_symlink("dir", out / "raw");
         expected = out / "raw" + ": cannot write: Is a directory";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "raw");
     }},
    {"RawOutputIsAFifo",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         ::mkfifo((out / "fifo").c_str(), 0600);
         // Opening a FIFO for writing blocks until somebody reads from it, so the tool has to
         // judge it by its file type and not by trying to open it.
         expected = out / "fifo" + ": cannot write: not a regular file";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "fifo");
     }},
    {"OutputIsADevice",
     [](const ScratchDir& in, const ScratchDir&, std::string& expected) {
         // Writing to /dev/null would succeed and the image would be lost without a word, so this
         // has to be refused by file type too.
         expected = "/dev/null: cannot write: not a regular file";
         return with_loader({in / "vmlinux", "-o", "/dev/null"});
     }},
    {"RawOutputIsALinkToNothing",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // The target does not exist, and the snapshot afterwards makes sure that the tool has not
         // created it through the link.
         std::filesystem::create_symlink("nowhere", out / "raw");
         expected = out / "raw" + ": cannot write: symbolic link to a missing file";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "raw");
     }},
    {"DestinationRefusedBeforeTheKernelIsRead",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // The kernel is missing as well. The expected message is about the destination, which
         // fixes the order: outputs are checked before inputs are read.
         std::filesystem::create_directory(out / "some-dir");
         expected = out / "some-dir" + ": cannot write: Is a directory";
         return keep_args(in / "missing", out / "keep.elf", out / "some-dir");
     }},
    // Failures after both outputs could be written.
    {"LinkOfTheLoaderFails",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // This linker fails whenever it is called, so the first link already ends the build. The
         // one line it prints is expected at the end of the tool's own message, which keeps the
         // report on a single line.
         const std::string prefix = fake_cross_tools(in, "echo 'fake ld: no' >&2; exit 1");
         expected =
             loader_dir() + "/libmarlune_loader.a: linking the loader failed (" + prefix + "ld): fake ld: no";
         std::vector<std::string> args = keep_args(in / "vmlinux", out / "keep.elf", out / "keep.bin");
         args.insert(args.end(), {"--cross-prefix", prefix});
         return args;
     }},
    {"WrappingFailsAfterTheRawImageIsMade",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // \"$*\" joins the arguments with spaces, and the spaces around it let the pattern match
         // wrap.ld as a whole argument, even as the first or last. Any other call goes on to the
         // real linker, so the loader is linked as usual and the failure comes when the raw image
         // already exists but nothing may have been put in place yet.
         const std::string prefix = fake_cross_tools(
             in, "case \" $* \" in *\" wrap.ld \"*) echo 'fake ld: no wrap' >&2; exit 1;; esac\n"
                 "exec \"$REAL_LD\" \"$@\"");
         expected =
             out / "keep.elf" + ": wrapping the raw loader image failed (" + prefix + "ld): fake ld: no wrap";
         std::vector<std::string> args = keep_args(in / "vmlinux", out / "keep.elf", out / "keep.bin");
         args.insert(args.end(), {"--cross-prefix", prefix});
         return args;
     }},
    {"KernelRefused",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // Four bytes are enough to be recognised as an ELF file, since the check goes by the
         // magic alone.
         write_bytes(in / "vmlinux.elf", elf_magic);
         expected = in / "vmlinux.elf" + ": is an ELF file; the raw kernel image is needed (e.g. " +
                    cross_prefix() + "objcopy -O binary vmlinux vmlinux.bin)";
         return keep_args(in / "vmlinux.elf", out / "keep.elf", out / "keep.bin");
     }},
    // Outputs that would overwrite the input or each other.
    {"OutputIsTheKernel",
     [](const ScratchDir& in, const ScratchDir&, std::string& expected) {
         expected = in / "vmlinux" + ": output is the same file as the input " + in / "vmlinux";
         return with_loader({in / "vmlinux", "-o", in / "vmlinux"});
     }},
    {"OutputIsALinkToTheKernel",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // The two paths differ as text, so the link has to be followed before the output is
         // compared with the input.
         std::filesystem::create_symlink(in / "vmlinux", out / "boot.elf");
         expected = out / "boot.elf" + ": output is the same file as the input " + in / "vmlinux";
         return with_loader({in / "vmlinux", "-o", out / "boot.elf"});
     }},
    {"OutputIsAHardLinkOfTheKernel",
     [](const ScratchDir& in, const ScratchDir&, std::string& expected) {
         // A hard link has no target to resolve, and both names are equally real. What they share
         // is the inode, so comparing resolved paths would not find this one.
         std::filesystem::create_hard_link(in / "vmlinux", in / "boot.elf");
         expected = in / "boot.elf" + ": output is the same file as the input " + in / "vmlinux";
         return with_loader({in / "vmlinux", "-o", in / "boot.elf"});
     }},
    {"OutputIsTheKernelByAnotherPath",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // The path goes up from `out` and down again into `in`, which works because both scratch
         // directories have the same parent. The message repeats this spelling unchanged.
         const std::string other =
             out.path() + "/../" + std::filesystem::path(in.path()).filename().string() + "/./vmlinux";
         expected = other + ": output is the same file as the input " + in / "vmlinux";
         return with_loader({in / "vmlinux", "-o", other});
     }},
    {"RawOutputIsTheKernel",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         expected = in / "vmlinux" + ": raw output is the same file as the input " + in / "vmlinux";
         return keep_args(in / "vmlinux", out / "keep.elf", in / "vmlinux");
     }},
    {"RawOutputIsTheOutput",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         expected = out / "keep.elf" + ": raw output is the same file as the output " + out / "keep.elf";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "keep.elf");
     }},
    {"RawOutputIsTheOutputThatDoesNotExistYet",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         // Neither file exists yet, so there is no inode to compare, and the two spellings differ
         // by \"./\". The tool has to recognise the same directory and the same final name.
         expected = out / "./new.elf" + ": raw output is the same file as the output " + out / "new.elf";
         return keep_args(in / "vmlinux", out / "new.elf", out / "./new.elf");
     }},
    {"RawOutputIsALinkToTheOutput",
     [](const ScratchDir& in, const ScratchDir& out, std::string& expected) {
         std::filesystem::create_symlink("keep.elf", out / "raw");
         expected = out / "raw" + ": raw output is the same file as the output " + out / "keep.elf";
         return keep_args(in / "vmlinux", out / "keep.elf", out / "raw");
     }},
    {"OutputIsTheStream",
     [](const ScratchDir& in, const ScratchDir&, std::string& expected) {
         // With --stream the stream file is the input, and it is protected from being overwritten
         // in the same way as a raw kernel.
         Bytes stream = stream_header(1000);
         stream.resize(100);
         write_bytes(in / "kernel.lzma", stream);
         expected = in / "kernel.lzma" + ": output is the same file as the input " + in / "kernel.lzma";
         return with_loader({"--stream", in / "kernel.lzma", "-o", in / "kernel.lzma"});
     }},
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outputs, CliKeepsFiles, ::testing::ValuesIn(kept_cases),
                         [](const auto& info) { return info.param.name; });
// clang-format on

// A build that succeeds replaces both outputs, through a symbolic link to
// the file (the link stays), keeping the replaced files' modes.
TEST_F(Cli, ReplacesExistingOutputsInPlace)
{
    Bytes kernel = random_bytes(3000, 8);
    write_bytes(in / "vmlinux", kernel);
    write_bytes(out / "keep.elf", Bytes{'o', 'l', 'd'});
    write_bytes(out / "keep.bin", Bytes{'o', 'l', 'd'});
    ::chmod((out / "keep.elf").c_str(), 0600);
    std::filesystem::create_symlink("keep.elf", out / "image.elf");
    RunResult r =
        run_mkimage(with_loader({in / "vmlinux", "-o", out / "image.elf", "--raw", out / "keep.bin"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The link and the two files, and nothing more: a temporary file left beside them would show
    // up here.
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"image.elf", "keep.bin", "keep.elf"}));
    // Moving the new image onto the path as given would have replaced the link with a regular
    // file, so the tool has to work on the link's target.
    EXPECT_TRUE(std::filesystem::is_symlink(out / "image.elf"));
    ScratchDir lib;
    // The library builds the same kernel in this process and serves as the reference. The files
    // are compared byte for byte, which works only as long as equal inputs give equal images.
    const mk::BuildResult built = mk::build_image(kernel, "vmlinux", lib / "boot.elf", test_options());
    EXPECT_EQ(read_file(out / "keep.elf"), read_file(lib / "boot.elf"));
    EXPECT_EQ(read_file(out / "keep.bin"), built.raw_image);
    struct stat st;
    ASSERT_EQ(::stat((out / "keep.elf").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 was set before the build,
    // so the new file has taken over the old one's mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A FIFO whose writer never stops is refused once the window is full, as a
// kernel and as a stream.
TEST_F(Cli, FifoWithoutAnEndIsRefusedAtTheWindow)
{
    const std::string fifo = in / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "kernel");
        // The writer ends by SIGPIPE once the tool has closed the FIFO.
        Background writer({"sh", "-c", "exec cat /dev/zero > \"$0\"", fifo});
        // The FIFO is the first argument, so putting --stream in front of it below is enough to
        // turn the kernel into a stream.
        std::vector<std::string> args = with_loader({fifo, "-o", out / "boot.elf"});
        if (stream)
            args.insert(args.begin(), "--stream");
        RunResult r = run_mkimage(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tool + fifo + ": kernel" + (stream ? " stream" : "") +
                             " is larger than the kernel window of 24772608 bytes\n");
        // The script uses exec, so cat is the process being waited for and its SIGPIPE is seen
        // directly; a shell in between would report it as an exit status. Waiting here also means
        // that the old writer is gone before the next round opens the same FIFO.
        EXPECT_EQ(writer.wait().signal, SIGPIPE) << "the writer was still writing";
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
    }
}

// Memory that runs out is one line naming the kernel, whether the kernel's
// buffer or the encoder's cannot be had.
TEST_F(Cli, MemoryThatRunsOutNamesTheKernel)
{
    // The kernel takes the whole window, about 23.6 MiB, so its buffer cannot fit into the 16 MiB
    // of address space that the first case allows.
    write_sparse(in / "large", window);
    write_bytes(in / "small", random_bytes(10000, 3));
    // 16384 KiB are 16 MiB, too little for the large kernel. 1048576 KiB are 1 GiB, ample for the
    // small one, but LZMA encoders usually need several times the dictionary size, and 0x10000000
    // asks for a dictionary of 256 MiB. The first case thus fails at reading and the second in the
    // encoder.
    const struct {
        const char* limit_kib; // of the address space
        std::string kernel;
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {"16384", in / "large", {}, in / "large" + ": out of memory"},
        {"1048576", in / "small", {"--dict", "0x10000000"}, in / "small" + ": LZMA encoder: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScratchDir tmp;
        // The shell receives the limit as $0 and the tool with its arguments as \"$@\". The limit
        // set by ulimit survives exec, so it applies to the tool. Because of &&, the tool does not
        // run without a limit if ulimit itself fails.
        std::vector<std::string> args = {"sh",
                                         "-c",
                                         "ulimit -v \"$0\" && exec \"$@\"",
                                         c.limit_kib,
                                         MKIMAGE_TEST_CLI,
                                         c.kernel,
                                         "-o",
                                         out / "boot.elf"};
        // with_loader just appends, so it works on a list that begins with the shell as well:
        // everything after the limit is passed on to the tool.
        args = with_loader(args);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run(args, {{"TMPDIR", tmp.path()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tool + c.expected + "\n");
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
    }
}

// A temporary directory that cannot be made is refused like any other step.
TEST_F(Cli, TemporaryDirectoryThatCannotBeMadeIsOneLine)
{
    write_bytes(in / "vmlinux", random_bytes(100, 1));
    RunResult r = run({MKIMAGE_TEST_CLI, in / "vmlinux", "-o", out / "boot.elf", "--loader-dir", loader_dir(),
                       "--cross-prefix", cross_prefix()},
                      {{"TMPDIR", in / "none"}});
    EXPECT_EQ(r.status, 1);
    // The template appears with its XXXXXX still in place, as no directory was created that could
    // have given it a real name.
    EXPECT_EQ(r.err, tool + in / "none" + "/marlune-mkimage.XXXXXX: cannot create a temporary directory: " +
                         "No such file or directory\n");
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
}

// ---- interruption: the tool ends by the signal and leaves nothing -----------

// True once the process is gone or only a zombie waiting for its parent.
bool not_running(pid_t pid)
{
    // A process that has ended and been reaped has no entry in /proc, so a failed open means that
    // it is gone.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return true;
    char state = 0;
    // The line starts with the pid, the command name in parentheses and the state letter. The
    // starred conversions store nothing and are not counted, so a result of 1 means that the
    // letter was read. The name is skipped up to the first closing parenthesis, which suits a
    // plain name such as sleep.
    const bool read = std::fscanf(f, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(f);
    // A killed process whose parent has died may stay a zombie until it is reaped, so Z counts as
    // ended. A line that could not be parsed counts as still running, and the caller simply asks
    // again.
    return read && state == 'Z';
}

// Polls `ready` every 10 ms for at most 10 s; whether it became true. A
// bound on waiting for an expected state, not a measure of time.
bool eventually(const std::function<bool()>& ready)
{
    // 1000 rounds of 10 ms make up the 10 s. The check after the loop covers a state reached
    // during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (ready())
            return true;
        ::usleep(10'000);
    }
    return ready();
}

// The parameter is the signal number, so each interruption test is run once for every signal
// listed at the instantiation.
class CliInterrupted : public Cli, public ::testing::WithParamInterface<int> {
protected:
    // Runs the tool with a private TMPDIR, sends the signal once `when` has
    // returned, and checks that TMPDIR is left empty.
    RunResult interrupt(const std::vector<std::string>& args, const std::function<void()>& when)
    {
        // A TMPDIR of its own makes the check below exact: whatever is in it afterwards came from
        // this run and not from another test.
        ScratchDir tmp;
        std::vector<std::string> argv{MKIMAGE_TEST_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        Background cli(argv, {{"TMPDIR", tmp.path()}});
        // Decides the moment of the signal, either by sleeping or by waiting for a sign from the
        // fake linker. A failed ASSERT in such a callback ends just the callback, so the signal is
        // still sent and the tool is still waited for.
        when();
        cli.signal(GetParam());
        // The tool must have ended before its temporary directory is looked at, as it may still be
        // cleaning up right after the signal.
        RunResult r = cli.wait();
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "a temporary directory was left";
        return r;
    }
};

// While the encoder works on a few MB of incompressible data.
TEST_P(CliInterrupted, WhileCompressing)
{
    // 6 MiB of random data keep the encoder busy for longer than the later of the two delays. If a
    // faster encoder finished first, there would be no signal to report and the test would fail,
    // so the size has to grow with the speed.
    write_bytes(in / "vmlinux", random_bytes(6 << 20, 21));
    for (const int delay_ms : {150, 600}) {
        SCOPED_TRACE(std::to_string(delay_ms) + " ms");
        RunResult r =
            interrupt(with_loader({in / "vmlinux", "-o", out / "boot.elf", "--raw", out / "loader.bin"}),
                      [&] { ::usleep(delay_ms * 1000); });
        EXPECT_EQ(r.signal, GetParam()) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
    }
}

// While a slow linker runs: the tool's process group is ended too, whether
// the linker is the process the builder started or one that it started.
TEST_P(CliInterrupted, WhileTheLinkerRuns)
{
    write_bytes(in / "vmlinux", random_bytes(20000, 22));
    // How the fake linker tells the test that it is running, and which process must be gone in the
    // end.
    const std::string pid_file = in / "ld.pid";
    // Each script writes the pid to a .new file and renames it, so a pid file that exists is also
    // complete. In the first, exec keeps the shell's pid, so $$ is the sleeper itself. In the
    // second, $! is a child of the script, which would survive if the tool ended the linker alone
    // and not its process group.
    const std::pair<const char*, std::string> linkers[] = {
        {"the started process",
         "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file + "\nexec sleep 30"},
        {"a process it started",
         "sleep 30 &\necho $! > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file + "\nwait"},
    };
    for (const auto& [what, script] : linkers) {
        SCOPED_TRACE(what);
        // Without this the second round would find the first round's file, send the signal before
        // its linker had started and then check the wrong process.
        std::filesystem::remove(pid_file);
        std::vector<std::string> args =
            with_loader({in / "vmlinux", "-o", out / "boot.elf", "--raw", out / "loader.bin"});
        args.insert(args.end(), {"--cross-prefix", fake_cross_tools(in, script)});
        RunResult r = interrupt(
            args, [&] { ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })); });
        EXPECT_EQ(r.signal, GetParam()) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
        const Bytes pid_text = read_file(pid_file);
        // stoi stops at the newline that echo has added.
        const pid_t sleeper = std::stoi(std::string(pid_text.begin(), pid_text.end()));
        // The sleeper would run for 30 s and the polling gives up after about 10 s, so this holds
        // only if the process was ended and not because it finished by itself.
        EXPECT_TRUE(eventually([&] { return not_running(sleeper); })) << "the linker outlived the tool";
    }
}

// At any moment of a short build: the tool either ends by the signal with
// nothing at the destinations, or (the signal came too late to stop it)
// succeeds with both outputs complete.
TEST_P(CliInterrupted, AtAnyMomentAllOrNothing)
{
    // The complete image and raw image are built by the library beforehand, in the input
    // directory, so that a run which gets through can be compared byte for byte.
    const Bytes kernel = random_bytes(300000, 23);
    write_bytes(in / "vmlinux", kernel);
    mk::Options options = test_options();
    options.raw_output = in / "loader.bin";
    mk::build_image(kernel, "vmlinux", in / "boot.elf", options);
    const Bytes image = read_file(in / "boot.elf");
    const Bytes raw = read_file(in / "loader.bin");
    // The steps are closer together between 100 and 200 ms, so that several signals arrive while a
    // build of this size is likely to be finishing. The outcome of a single delay depends on the
    // machine, which is why both endings are allowed below.
    for (const int delay_ms : {0, 2, 5, 10, 20, 40, 70, 100, 115, 130, 145, 160, 175, 200, 250, 350, 600}) {
        SCOPED_TRACE(std::to_string(delay_ms) + " ms");
        RunResult r =
            interrupt(with_loader({in / "vmlinux", "-o", out / "boot.elf", "--raw", out / "loader.bin"}),
                      [&] { ::usleep(delay_ms * 1000); });
        EXPECT_EQ(r.err, "");
        // Ended by the signal means that neither output is there; one file without the other
        // fails, however late the signal came.
        if (r.signal != 0) {
            EXPECT_EQ(r.signal, GetParam());
            EXPECT_EQ(out.entries(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(out.entries(), (std::vector<std::string>{"boot.elf", "loader.bin"}));
            EXPECT_EQ(read_file(out / "boot.elf"), image);
            EXPECT_EQ(read_file(out / "loader.bin"), raw);
        }
        // Outputs from a round that succeeded have to go, or the next round would find them after
        // an interrupted build and take them for leftovers.
        for (const std::string& name : out.entries())
            std::filesystem::remove(out / name);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });
// clang-format on

// ---- usage errors: exit status 2 ------------------------------------------

TEST_F(Cli, UsageErrors)
{
    // The kernel exists and is valid, so each case below fails on its arguments alone.
    write_bytes(in / "vmlinux", random_bytes(100, 1));
    // In order: no arguments, no output, no kernel, two kernels, an unknown option, an option
    // without its value, and an encoder setting together with a stream that is already compressed.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {in / "vmlinux"},
        {"-o", out / "boot.elf"},
        {in / "vmlinux", in / "vmlinux", "-o", out / "boot.elf"},
        {in / "vmlinux", "-o", out / "boot.elf", "--bogus"},
        {in / "vmlinux", "-o", out / "boot.elf", "--lc"},
        {"--stream", in / "vmlinux", "-o", out / "boot.elf", "--pb", "0"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += " " + a;
        SCOPED_TRACE("arguments:" + joined);
        RunResult r = run_mkimage(args);
        EXPECT_EQ(r.status, 2);
        // rfind with position 0 can match at the start only, so this asks whether the text begins
        // with the tool's name. The wording after it is left open, but the next check allows
        // exactly one line.
        EXPECT_EQ(r.err.rfind(tool, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
    }
}

// A number that is not one, or lies outside its option's range, is named
// with the option as the table spells it and the range it accepts.
TEST_F(Cli, BadNumbersNameTheOptionAndItsRange)
{
    write_bytes(in / "vmlinux", random_bytes(100, 1));
    // The values sit at the edges of the parser: 18446744073709551616 is 2^64 and would wrap to 0
    // in 64 bits, \"0x\" has no digits, \"4x\" and \"32M\" have something left over, and 0xFFF is
    // 4095, one below the smallest dictionary. \"--lc=0x\" uses the one-argument form, and the
    // abbreviation --ram has to be reported under its full name.
    const struct {
        std::vector<std::string> option;
        std::string message;
    } cases[] = {
        // clang-format off
        {{"--lc", "-1"},                  "--lc: '-1' is not a number from 0 to 8"},
        {{"--lc", "9"},                   "--lc: '9' is not a number from 0 to 8"},
        {{"--lc", "one"},                 "--lc: 'one' is not a number from 0 to 8"},
        {{"--lc=0x"},                     "--lc: '0x' is not a number from 0 to 8"},
        {{"--lc", "18446744073709551616"}, "--lc: '18446744073709551616' is not a number from 0 to 8"},
        {{"--lp", "5"},                   "--lp: '5' is not a number from 0 to 4"},
        {{"--lp", "4x"},                  "--lp: '4x' is not a number from 0 to 4"},
        {{"--pb", "0x5"},                 "--pb: '0x5' is not a number from 0 to 4"},
        {{"--pb", ""},                    "--pb: '' is not a number from 0 to 4"},
        {{"--dict", "0xFFF"},             "--dict: '0xFFF' is not a number from 4096 to 1073741824"},
        {{"--dict", "1073741825"},        "--dict: '1073741825' is not a number from 4096 to 1073741824"},
        {{"--dict", "0x"},                "--dict: '0x' is not a number from 4096 to 1073741824"},
        {{"--ram-size", "0"},             "--ram-size: '0' is not a number from 1 to 536870912"},
        {{"--ram-size", "0x20000001"},    "--ram-size: '0x20000001' is not a number from 1 to 536870912"},
        {{"--ram-size", "32M"},           "--ram-size: '32M' is not a number from 1 to 536870912"},
        {{"--ram", "-5"},                 "--ram-size: '-5' is not a number from 1 to 536870912"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = with_loader({in / "vmlinux", "-o", out / "boot.elf"});
        args.insert(args.end(), c.option.begin(), c.option.end());
        RunResult r = run_mkimage(args);
        // Status 2 marks a mistake on the command line; a build that was refused or failed gives
        // 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, tool + c.message + " (see --help)\n");
        EXPECT_EQ(out.entries(), std::vector<std::string>{});
    }
}

// The ends of every range are accepted: the build goes on to read the
// kernel, here a missing one, so nothing is compressed.
TEST_F(Cli, NumbersAtTheEndsOfTheirRangesAreAccepted)
{
    // The first set has the upper ends, except for the smallest dictionary; the second has the
    // lower ends with the largest, 0x40000000 or 1073741824. Hexadecimal and decimal forms are
    // mixed on purpose. A RAM of one byte could hold no image, but the run ends at the missing
    // kernel before that matters.
    const std::vector<std::vector<std::string>> cases = {
        {"--lc", "8", "--lp", "4", "--pb", "4", "--dict", "4096", "--ram-size", "536870912"},
        {"--lc", "0", "--lp", "0", "--pb", "0x0", "--dict", "0x40000000", "--ram-size", "1"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = with_loader({in / "missing", "-o", out / "boot.elf"});
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = run_mkimage(args);
        // Status 1 and not 2 shows that the numbers were accepted and that the run got as far as
        // the kernel.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tool + in / "missing" + ": cannot read: No such file or directory\n");
    }
}

TEST_F(Cli, HelpGoesToStandardOutput)
{
    // No kernel, output or loader is given, so help has to be handled before the checks for
    // required arguments.
    RunResult r = run_mkimage({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: marlune-mkimage [OPTIONS] KERNEL -o IMAGE\n", 0), 0u) << r.out;
    for (const char* option : {"--output", "--raw", "--stream", "--lc", "--lp", "--pb", "--dict",
                               "--ram-size", "--loader-dir", "--cross-prefix"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// ---- builds ---------------------------------------------------------------

// The largest kernel that fits; its stream (a run of zeros) is small.
TEST_F(Cli, KernelOfExactlyTheWindowIsAccepted)
{
    write_sparse(in / "vmlinux", window);
    RunResult r = run_mkimage(with_loader({in / "vmlinux", "-o", out / "boot.elf"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "piped, the tool prints nothing";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(out.entries(), std::vector<std::string>{"boot.elf"});
    Bytes image = read_file(out / "boot.elf");
    // The loader image starts 0x1000 bytes into the ELF file, the stream follows at its offset,
    // and the size field comes after one properties byte and four dictionary bytes.
    const std::size_t size_field = 0x1000 + stream_offset() + 5;
    ASSERT_GT(image.size(), size_field + 8);
    // The window is 0x17A0000, so the eight bytes should read 00 00 7A 01 00 00 00 00.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(image[size_field + i], static_cast<std::uint8_t>(std::uint64_t(window) >> (8 * i))) << i;
}

TEST_F(Cli, MatchesTheLibraryAndWritesTheRawImageOnRequest)
{
    Bytes kernel = random_bytes(5000, 11);
    write_bytes(in / "vmlinux", kernel);
    RunResult r =
        run_mkimage(with_loader({in / "vmlinux", "-o", out / "boot.elf", "--raw", out / "loader.bin", "--lc",
                                 "0", "--lp", "0", "--pb", "0", "--dict", "65536"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"boot.elf", "loader.bin"}));

    ScratchDir lib;
    mk::Options options = test_options();
    // The order is lc, lp, pb and dictionary size, the same values that the command line above
    // passes.
    options.lzma = {0, 0, 0, 65536};
    mk::BuildResult result = mk::build_image(kernel, "vmlinux", lib / "boot.elf", options);
    EXPECT_EQ(read_file(out / "boot.elf"), read_file(lib / "boot.elf"));
    EXPECT_EQ(read_file(out / "loader.bin"), result.raw_image);
    // With lc, lp and pb all zero the properties byte (pb * 5 + lp) * 9 + lc is zero too. This
    // shows that the options took effect, which the comparisons alone would miss if both sides
    // ignored them.
    EXPECT_EQ(result.stream[0], 0);
}

TEST_F(Cli, StreamInputIsLinkedAsItIs)
{
    Bytes stream = mk::compress_kernel(random_bytes(3000, 4), {});
    write_bytes(in / "kernel.lzma", stream);
    RunResult r = run_mkimage(
        with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf", "--raw", out / "loader.bin"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes raw = read_file(out / "loader.bin");
    // The raw image is the loader followed by the stream, with no padding or trailer after it.
    ASSERT_EQ(raw.size(), stream_offset() + stream.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), raw.begin() + stream_offset()));
}

// A stream is never taken for an ELF kernel, even when its first bytes read
// 7F 45 4C 46 (properties 127 and a dictionary size).
TEST_F(Cli, StreamThatStartsLikeAnElfFileIsLinked)
{
    // lc 1, lp 4, pb 2 make the properties byte 0x7F; the dictionary size,
    // which the loader never reads, spells the rest of the ELF magic.
    Bytes stream = mk::compress_kernel(random_bytes(1000, 4), {1, 4, 2, 1u << 16});
    // (2 * 5 + 4) * 9 + 1 = 127, or 0x7F. If the encoder ever wrote another byte here, the rest of
    // the test would prove nothing, so it stops.
    ASSERT_EQ(stream[0], elf_magic[0]);
    std::copy(elf_magic.begin() + 1, elf_magic.end(), stream.begin() + 1);
    write_bytes(in / "kernel.lzma", stream);
    RunResult r = run_mkimage(with_loader({"--stream", in / "kernel.lzma", "-o", out / "boot.elf"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out.entries(), std::vector<std::string>{"boot.elf"});
}

TEST_F(Cli, ShowsProgressOnATerminal)
{
    write_bytes(in / "vmlinux", random_bytes(1 << 20, 2));
    std::vector<std::string> args = with_loader({in / "vmlinux", "-o", out / "boot.elf"});
    args.insert(args.begin(), MKIMAGE_TEST_CLI);
    // The pointers lead into the strings of `args`, which must not change from here on. execv
    // needs the closing null pointer, and building the list before the fork leaves the child with
    // nothing to do but exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    // A terminal is needed because the tool prints no progress when its output is a pipe. forkpty
    // makes the new terminal the child's standard input, output and error, so everything it prints
    // can be read from `master`.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string seen;
    char buffer[256];
    // The output is drained before waitpid is called. The other way round, a child that filled the
    // terminal's buffer would block while the test waited for it to end.
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO once the child has closed the terminal
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status has a meaning only for a process that ended normally, so this has to hold
    // before it is read below. A failed exec would show up there as 127.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_NE(seen.find("compressing " + in / "vmlinux"), std::string::npos) << seen;
    EXPECT_NE(seen.find("100%"), std::string::npos) << seen;
    EXPECT_TRUE(std::filesystem::exists(out / "boot.elf"));
}

// Without --loader-dir the build tree's tool uses the build tree's loader.
TEST_F(Cli, BuildTreeCopyFindsTheLoaderByItself)
{
    Bytes kernel = random_bytes(4000, 12);
    write_bytes(in / "vmlinux", kernel);
    RunResult r = run_mkimage({in / "vmlinux", "-o", out / "boot.elf"}, {{"MARLUNE_CROSS_PREFIX", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    ScratchDir lib;
    // Equal images show that the loader the tool found by itself is the one that test_options
    // names.
    mk::build_image(kernel, "vmlinux", lib / "boot.elf", test_options());
    EXPECT_EQ(read_file(out / "boot.elf"), read_file(lib / "boot.elf"));
}

TEST_F(Cli, InstalledCopyBuildsAnImage)
{
    // A fresh prefix, so the files that the installed tool uses must have come from this install
    // step.
    ScratchDir prefix;
    // Runs CMake's own install step for the mkimage component, so the test also notices a file
    // missing from the install rules.
    RunResult install = run({MKIMAGE_TEST_CMAKE, "--install", MKIMAGE_TEST_BUILD_DIR, "--component",
                             "mkimage", "--prefix", prefix.path()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_TRUE(std::filesystem::exists(prefix / "share/marlune/libmarlune_loader.a"));
    EXPECT_TRUE(std::filesystem::exists(prefix / "share/marlune/loader.ld"));

    Bytes kernel = random_bytes(4000, 12);
    write_bytes(in / "vmlinux", kernel);
    // No --loader-dir: the installed copy finds its own files.
    RunResult r = run({prefix / "bin/marlune-mkimage", in / "vmlinux", "-o", out / "boot.elf"},
                      {{"MARLUNE_CROSS_PREFIX", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    ScratchDir lib;
    mk::build_image(kernel, "vmlinux", lib / "boot.elf", test_options());
    // The installed loader files have to produce the same image, byte for byte, as those the
    // library build uses.
    EXPECT_EQ(read_file(out / "boot.elf"), read_file(lib / "boot.elf"));
}

} // namespace
