// The raw demo kernel, the padding tool and the reference kernel it makes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "board/elf.h"
#include "demo/image_checksum.h"
#include "marlune/constants.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened is a non-fatal failure and yields an empty vector, so callers
// assert on the size before they index into the result.
Bytes read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test carries on.
void write_bytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << "cannot write " << path;
}

// The bytes at `at` to `at + 3` must exist, as nothing is checked here. Widening to 32 unsigned
// bits comes before the shift, because a plain uint8_t would become a signed int and a top byte of
// 0x80 or more would reach its sign bit.
std::uint32_t be32(const Bytes& bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Inverse of be32, with the same demand on `at`: 196 is stored as 00 00 00 C4.
void put_be32(Bytes& bytes, std::size_t at, std::uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
}

// Single quotes keep spaces and shell characters in a path literal. A single quote within the path
// is not escaped, so paths must not contain one.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct RunResult {
    int status = -1; // exit status, or -1 when the command did not exit normally
    std::string err;
};

// Runs a shell command with stderr captured in `scratch`.
RunResult run(const std::string& command, const fs::path& scratch)
{
    const fs::path err_file = scratch / "stderr.txt";
    // The redirection goes last, so a command may carry its own stdout redirection. It also
    // truncates the file, which leaves only this run's messages in it.
    const int raw = std::system((command + " 2>" + quoted(err_file)).c_str());
    RunResult result;
    // std::system returns a wait status, not an exit code. A command killed by a signal fails
    // WIFEXITED and keeps the -1.
    if (raw != -1 && WIFEXITED(raw))
        result.status = WEXITSTATUS(raw);
    std::ifstream in(err_file);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

// Owns a fresh directory for its lifetime and removes it with all its contents at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "marlune-demo-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable buffer of `pattern`, which
        // afterwards holds the real name. If the constructor throws, the destructor does not run
        // and nothing is removed.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A small kernel with a correct length word and a code file of made-up but
// fixed instruction words, as inputs to the padding tool.
class PadTool : public ::testing::Test {
protected:
    // Rebuilds both input files from scratch, so a test may call it again to undo damage done to
    // them.
    void SetUp() override
    {
        kernel_ = Bytes(200);
        // The step 7 is odd, so the values repeat only after 256 bytes and all 200 differ before
        // the length word goes in. A shifted or swapped byte therefore shows up in a comparison.
        for (std::size_t i = 0; i < kernel_.size(); ++i)
            kernel_[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // Has to follow the fill, which also covers the length word.
        put_be32(kernel_, MARLUNE_DEMO_LENGTH_OFFSET, static_cast<std::uint32_t>(kernel_.size()));
        write_bytes(kernel_path(), kernel_);

        Bytes code(4 * 512);
        // The shift binds tighter than the XOR, so i % 64 changes only the top six bits, the
        // opcode field of a MIPS instruction. The 512 words are well above the minimum of 64 that
        // the tool accepts.
        for (std::uint32_t i = 0; i < 512; ++i)
            put_be32(code, 4 * i, (i * 0x9E3779B1u) ^ (i % 64) << 26);
        write_bytes(code_path(), code);
    }

    fs::path kernel_path() const { return dir_.path() / "kernel.bin"; }
    fs::path code_path() const { return dir_.path() / "code.bin"; }
    fs::path out_path() const { return dir_.path() / "out.bin"; }

    RunResult pad(const std::string& args) const
    {
        return run(quoted(DEMO_PAD_TOOL) + " " + args, dir_.path());
    }
    RunResult pad_to(std::uint32_t size) const
    {
        return pad("--size " + std::to_string(size) + " --code " + quoted(code_path()) + " -o " +
                   quoted(out_path()) + " " + quoted(kernel_path()));
    }

    TempDir dir_;
    Bytes kernel_;
};

TEST_F(PadTool, PadsToTheExactSizeAndRewritesOnlyTheLengthWord)
{
    // 200 is the kernel's own size and needs no padding, 201 needs a single byte, and the last two
    // sizes are not multiples of four.
    for (std::uint32_t size : {200u, 201u, 4097u, (1u << 20) + 3}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const RunResult r = pad_to(size);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes out = read_bytes(out_path());
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(be32(out, MARLUNE_DEMO_LENGTH_OFFSET), size);
        Bytes prefix(out.begin(), out.begin() + kernel_.size());
        // Putting the old length back lets the whole prefix be compared at once; any other changed
        // byte still differs.
        put_be32(prefix, MARLUNE_DEMO_LENGTH_OFFSET, static_cast<std::uint32_t>(kernel_.size()));
        EXPECT_EQ(prefix, kernel_) << "the kernel's own bytes changed";
    }
}

// The padding depends on nothing but the inputs; the pinned checksum catches
// any change of the generator or any dependence on the host, both of which
// would silently change the benchmarks' payload.
TEST_F(PadTool, OutputIsAFixedFunctionOfTheInputs)
{
    ASSERT_EQ(pad_to(1u << 20).status, 0);
    // Read into memory before the second run, which writes to the same path.
    const Bytes first = read_bytes(out_path());
    ASSERT_EQ(pad_to(1u << 20).status, 0);
    EXPECT_EQ(read_bytes(out_path()), first);
    EXPECT_EQ(demo_image_checksum(first.data(), static_cast<std::uint32_t>(first.size())), 0xA1B9B6E6u)
        << "the generator's output changed: every reference kernel changes with it";
}

TEST_F(PadTool, RefusesBrokenInputsWithOneLineAndNoOutput)
{
    struct Case {
        const char* what;
        // Runs inside the loop after SetUp, so it damages freshly written files.
        std::function<void()> prepare;
        std::string args;   // empty: the standard arguments with --size 4096
        fs::path named;     // the file or option that the message must name
        const char* reason; // a piece of the message
    };
    // Leaves out --size and the kernel path, which the cases with their own arguments add around
    // it.
    const std::string standard = "--code " + quoted(code_path()) + " -o " + quoted(out_path()) + " ";
    const Case cases[] = {
        {"kernel larger than the padded size", [] {}, "--size 199 " + standard + quoted(kernel_path()),
         kernel_path(), "exceed the padded size of 199"},
        {"length word disagrees with the file size",
         [&] {
             Bytes k = kernel_;
             put_be32(k, MARLUNE_DEMO_LENGTH_OFFSET, 196);
             write_bytes(kernel_path(), k);
         },
         "", kernel_path(), "says 196 bytes but the file holds 200"},
        {"kernel too short for the length word", [&] { write_bytes(kernel_path(), Bytes(11)); }, "",
         kernel_path(), "too short"},
        {"kernel missing", [&] { fs::remove(kernel_path()); }, "", kernel_path(), "cannot open"},
        {"code not whole words", [&] { write_bytes(code_path(), Bytes(4 * 100 + 2)); }, "", code_path(),
         "not a whole number of 32-bit words"},
        {"too little code", [&] { write_bytes(code_path(), Bytes(4 * 63)); }, "", code_path(), "at least 64"},
        {"size beyond the kernel window", [] {},
         "--size " + std::to_string(MARLUNE_KERNEL_WINDOW + 1) + " " + standard + quoted(kernel_path()),
         "--size", "kernel window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores what the previous case damaged or deleted, for example the removed kernel.
        SetUp();
        // An output left by an earlier run would make the existence check below meaningless.
        fs::remove(out_path());
        c.prepare();
        const RunResult r = c.args.empty() ? pad_to(4096) : pad(c.args);
        EXPECT_NE(r.status, 0);
        // The first newline must also be the last character. With empty stderr both sides equal
        // npos and this check passes, but the searches for the name and the reason then fail.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        EXPECT_NE(r.err.find(c.named.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out_path()));
        // A refusal must not leave a half-made output under the temporary name either.
        EXPECT_FALSE(fs::exists(out_path().string() + ".tmp"));
    }
}

// ---- the built kernels ---------------------------------------------------------

TEST(DemoKernel, RawImageIsTheElfSegmentAndKnowsItsLength)
{
    const Bytes elf = read_bytes(DEMO_KERNEL_ELF);
    const Bytes raw = read_bytes(DEMO_KERNEL_BIN);
    const marlune::board::ElfImage image = marlune::board::parse_elf(elf);
    // A raw image has no header to carry an entry point, so execution has to start at its first
    // byte, which is the load address.
    EXPECT_EQ(image.entry, MARLUNE_KERNEL_LOAD_ADDR);
    // With one segment the raw file can be a plain copy of its data; the segment is also indexed
    // just below.
    ASSERT_EQ(image.segments.size(), 1u);
    const marlune::board::ElfSegment& segment = image.segments[0];
    EXPECT_EQ(segment.vaddr, MARLUNE_KERNEL_LOAD_ADDR);
    EXPECT_EQ(segment.memsz, segment.data.size()) << "no zero-filled tail that the raw image would lack";
    EXPECT_EQ(Bytes(segment.data.begin(), segment.data.end()), raw);
    // Makes sure the four bytes that be32 reads are there.
    ASSERT_GE(raw.size(), MARLUNE_DEMO_LENGTH_OFFSET + 4u);
    EXPECT_EQ(be32(raw, MARLUNE_DEMO_LENGTH_OFFSET), raw.size());
}

#if MARLUNE_HAVE_REFERENCE_KERNEL

TEST(ReferenceKernel, HasTheSizeOfTheRealKernelAndSaysSo)
{
    const Bytes raw = read_bytes(DEMO_KERNEL_BIN);
    const Bytes reference = read_bytes(REFERENCE_KERNEL_BIN);
    ASSERT_EQ(reference.size(), std::size_t{MARLUNE_REFERENCE_KERNEL_SIZE});
    EXPECT_EQ(be32(reference, MARLUNE_DEMO_LENGTH_OFFSET), MARLUNE_REFERENCE_KERNEL_SIZE);
    Bytes prefix(reference.begin(), reference.begin() + raw.size());
    // The length word is the one place where the two images may differ, so it is set back to the
    // demo kernel's size before the comparison.
    put_be32(prefix, MARLUNE_DEMO_LENGTH_OFFSET, static_cast<std::uint32_t>(raw.size()));
    EXPECT_EQ(prefix, raw) << "the reference kernel does not start with the demo kernel";
}

TEST(ReferenceKernel, RebuildingFromTheSameInputsGivesTheSameBytes)
{
    TempDir dir;
    const Bytes built = read_bytes(REFERENCE_KERNEL_BIN);
    // Two runs under different names show that neither a repeated run nor the output name affects
    // the bytes. No --size is given, so the tool's default has to produce the reference size.
    for (const char* name : {"again-1.bin", "again-2.bin"}) {
        const fs::path out = dir.path() / name;
        const RunResult r = run(quoted(DEMO_PAD_TOOL) + " --code " + quoted(DEMO_CODE_BIN) + " -o " +
                                    quoted(out) + " " + quoted(DEMO_KERNEL_BIN),
                                dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing inside EXPECT_TRUE keeps the contents of the two large images out of a failure
        // message.
        EXPECT_TRUE(read_bytes(out) == built) << name << " differs from the built reference kernel";
    }
}

// Compressed as the image builder does by default (lc1 lp2 pb2, 8 MiB
// dictionary), the reference kernel shrinks like a real one, about 3.2:1.
TEST(ReferenceKernel, CompressesBetweenThreeAndFourToOne)
{
    // A missing compressor fails the test instead of skipping it.
    ASSERT_STRNE(LZMA_ALONE, "") << "lzma_alone (package lzma-alone) was not found";
    TempDir dir;
    const fs::path packed = dir.path() / "reference.lzma";
    // -d23 sets a dictionary of 2^23 bytes, the 8 MiB named above. Only stdout is discarded, as
    // run() captures stderr for the failure message.
    const RunResult r = run(quoted(LZMA_ALONE) + " e " + quoted(REFERENCE_KERNEL_BIN) + " " + quoted(packed) +
                                " -lc1 -lp2 -pb2 -d23 >/dev/null",
                            dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto packed_size = fs::file_size(packed);
    // Original size over packed size. For 15,882,173 bytes, the limits 3.0 and 4.0 allow a packed
    // file of 3,970,544 to 5,294,057 bytes.
    const double ratio = double(MARLUNE_REFERENCE_KERNEL_SIZE) / double(packed_size);
    RecordProperty("compressed_bytes", std::to_string(packed_size));
    std::printf("reference kernel: %u bytes, compressed %llu bytes, ratio %.3f\n",
                static_cast<unsigned>(MARLUNE_REFERENCE_KERNEL_SIZE),
                static_cast<unsigned long long>(packed_size), ratio);
    EXPECT_GE(ratio, 3.0);
    EXPECT_LE(ratio, 4.0);
}

#endif

} // namespace
