// Helpers of the image builder's tests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tools/mkimage/mkimage.h"

namespace mkimage_test {

using Bytes = std::vector<std::uint8_t>;

using ::ScratchDir;

// Directory of the loader archive and link description that the tests link.
std::string loader_dir();
std::string cross_prefix();

// Options that link against loader_dir().
marlune::mkimage::Options test_options();

// Deterministic incompressible bytes.
Bytes random_bytes(std::size_t length, std::uint32_t seed);

void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes);
Bytes read_bytes(const std::string& path);
// A file of `length` zero bytes whose first bytes are `head`, made without writing the zeros.
void write_sparse(const std::string& path, std::uint64_t length, std::span<const std::uint8_t> head = {});

std::uint32_t be(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size);

struct RunResult {
    int status; // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] with the other arguments; env entries are set (or, with an
// empty value, removed) in the child's environment.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Runs marlune-mkimage of the build tree with a private TMPDIR, and checks
// that the tool left no temporary directory behind.
RunResult run_mkimage(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});

} // namespace mkimage_test
