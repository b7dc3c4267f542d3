// Helpers of the image builder's tests.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <sys/types.h>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "tools/mkimage/mkimage.h"

namespace mkimage_test {

using Bytes = std::vector<std::uint8_t>;

using ::ScratchDir;
using marlune::host::read_file;

// Directory of the loader archive and link description that the tests link.
std::string loader_dir();
std::string cross_prefix();

// Options that link against loader_dir().
marlune::mkimage::Options test_options();

// Deterministic incompressible bytes.
Bytes random_bytes(std::size_t length, std::uint32_t seed);

// A file of `length` zero bytes whose first bytes are `head`, made without writing the zeros.
void write_sparse(const std::string& path, std::uint64_t length, std::span<const std::uint8_t> head = {});

// The big-endian field of 1 to 4 bytes at `offset`.
std::uint32_t be(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size);

struct RunResult {
    int status; // exit status, or -1 when killed by a signal
    int signal; // the signal that killed it, 0 when it exited
    std::string out;
    std::string err;
};

// argv[0] with the other arguments, running while the test goes on, its
// standard input /dev/null and its output captured, SIGINT, SIGTERM, SIGHUP
// and SIGPIPE at their default actions and no signal blocked; env entries
// are set (or, with an empty value, removed) in its environment. A child not
// waited for is killed and awaited when the object goes.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // Sends sig to the child.
    void signal(int sig) const;
    // Collects the output until the child and everything it started have
    // closed it, then awaits the child.
    RunResult wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Runs argv[0] with the other arguments to its end, as Background starts it.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Runs marlune-mkimage of the build tree with a private TMPDIR, and checks
// that the tool left no temporary directory behind.
RunResult run_mkimage(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {});

} // namespace mkimage_test
