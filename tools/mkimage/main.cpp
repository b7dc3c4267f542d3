// marlune-mkimage: builds the boot image file from a kernel.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "tools/mkimage/mkimage.h"
#include "tools/support/host_support.h"

namespace mk = marlune::mkimage;

namespace {

// Turns the command line into mk::Options, runs one build and maps its outcome to an exit status.
// main() settles usage errors first, then calls build() inside an InterruptScope; build() converts
// exceptions into one line on stderr and a nonzero status. A signal recorded by the scope is
// carried out of it and raised again by die_by(). One TerminalProgress is shared by reference: the
// compression callback updates it, and the failure paths read it to learn whether a percentage
// line is still open.
constexpr const char* program = "marlune-mkimage";
// Must stay nonzero: main() asks for a recorded signal only when build() returns something other
// than 0.
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

void usage(std::FILE* out)
{
    // The arguments below follow the conversions in the text by position, so an edit to one needs
    // the same edit to the other. The 64-bit values are cast because %llu takes exactly unsigned
    // long long.
    std::fprintf(out,
                 "Usage: %s [OPTIONS] KERNEL -o IMAGE\n"
                 "\n"
                 "Builds the boot image file IMAGE from the raw kernel image KERNEL (MIPS32\n"
                 "big-endian, linked for and entered at 0x%08X): compresses the kernel into an\n"
                 "LZMA-alone stream, links the loader at 0x%08X with the stream as its last\n"
                 "bytes and wraps the raw loader image into an ELF32 file whose one segment\n"
                 "loads at 0x%08X. A kernel or layout that breaks a limit of the memory map\n"
                 "is refused and no file is written.\n"
                 "\n"
                 "Options:\n"
                 "  -o, --output IMAGE    the boot image file to write (required)\n"
                 "      --raw FILE        also write the raw loader image to FILE\n"
                 "      --stream          KERNEL is a ready LZMA-alone kernel stream: link it as\n"
                 "                        it is (no compression, no LZMA options); like every\n"
                 "                        stream it is first decoded as the loader will decode\n"
                 "                        it, and refused if the loader would refuse it\n"
                 "      --lc N            literal context bits, 0 to %u (default %u)\n"
                 "      --lp N            literal position bits, 0 to %u (default %u)\n"
                 "      --pb N            position bits, 0 to %u (default %u)\n"
                 "      --dict BYTES      dictionary size, %u to %u (default %u);\n"
                 "                        the stream header records it rounded up to 2^n or 3*2^n\n"
                 "      --ram-size BYTES  board RAM from physical address 0, 1 to %llu\n"
                 "                        (default %llu); the decoder workspace must end\n"
                 "                        within it\n"
                 "      --loader-dir DIR  directory holding libmarlune_loader.a and loader.ld\n"
                 "                        (default %s)\n"
                 "      --cross-prefix P  prefix of the MIPS cross tools (default: the\n"
                 "                        MARLUNE_CROSS_PREFIX environment variable, else\n"
                 "                        %s)\n"
                 "  -h, --help            show this help and exit\n"
                 "\n"
                 "Numbers are decimal or 0x-prefixed hexadecimal. On a terminal the compression\n"
                 "shows its progress; otherwise nothing but errors is printed. Exit status: 0 on\n"
                 "success, %d when the image is refused or cannot be built, %d on a usage error.\n"
                 "Interrupted by SIGINT, SIGTERM or SIGHUP, it removes what it has made, leaves\n"
                 "existing files as they were and ends by that signal.\n",
                 program, MARLUNE_KERNEL_LOAD_ADDR, MARLUNE_LINK_BASE, MARLUNE_KERNEL_LOAD_ADDR, mk::max_lc,
                 mk::default_lc, mk::max_lp, mk::default_lp, mk::max_pb, mk::default_pb, mk::min_dict_size,
                 mk::max_dict_size, mk::default_dict_size, static_cast<unsigned long long>(mk::max_ram_size),
                 static_cast<unsigned long long>(mk::default_ram_size), mk::default_loader_dir().c_str(),
                 MARLUNE_MKIMAGE_CROSS_PREFIX, exit_refused, exit_usage);
}

// Returns the status so that main() can report and leave in a single return statement.
int usage_error(const std::string& message)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
    return exit_usage;
}

// Decimal, or hexadecimal after 0x, no larger than limit; nothing else.
bool parse_number(const char* text, std::uint64_t limit, std::uint64_t& value)
{
    // A leading 0 without x does not mean octal: "010" is ten.
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // Catches both an empty text and a bare "0x", whose prefix has just been skipped.
    if (*text == '\0')
        return false;
    // The result is built up in place, so after a false return value may hold a partial number and
    // must not be used.
    value = 0;
    for (; *text; ++text) {
        unsigned digit;
        char c = *text;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests value * base + digit <= limit without computing it, so nothing can overflow; the
        // first half keeps limit - digit from wrapping below zero. With limit 8 and "12", the 1 is
        // taken, then (8 - 2) / 10 is 0 and 1 > 0 refuses the 2.
        if (digit > limit || value > (limit - digit) / base)
            return false;
        value = value * base + digit;
    }
    return true;
}

// The value of a number option from lo to hi. Sets `message` to the usage
// error "OPTION: 'TEXT' is not a number from LO to HI" when it is not one.
bool option_number(const std::string& option, const char* text, std::uint64_t lo, std::uint64_t hi,
                   std::uint64_t& value, std::string& message)
{
    // parse_number() has already enforced hi, which leaves only lo to test: "0" for --ram-size
    // parses but is below 1.
    if (parse_number(text, hi, value) && value >= lo)
        return true;
    message =
        option + ": '" + text + "' is not a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
}

// The compression's progress as a percentage on one terminal line.
struct TerminalProgress {
    std::string kernel;
    // The last percentage printed; -1 means that no line was begun, so that even 0% counts as a
    // change.
    int shown = -1;

    void operator()(std::uint64_t done, std::uint64_t total)
    {
        // Rounds down, so 100 appears only once done reaches total: 999 of 1000 gives 99. An empty
        // total counts as complete, which avoids a division by zero.
        int percent = total ? static_cast<int>(done * 100 / total) : 100;
        // Calls that do not move the percentage write nothing, which also keeps the final newline
        // from being printed twice.
        if (percent == shown)
            return;
        shown = percent;
        // The carriage return and the fixed width of %3d make each update overwrite the one
        // before.
        std::fprintf(stderr, "\r%s: compressing %s: %3d%%", program, kernel.c_str(), percent);
        if (done >= total)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

// A refusal or failure that names its own file, as one line.
int refused(const TerminalProgress& progress, const char* message)
{
    // From 0 to 99 the cursor still stands behind the percentage, so the message needs a fresh
    // line; at 100 the newline is already out.
    if (progress.shown >= 0 && progress.shown < 100)
        std::fputc('\n', stderr);
    std::fprintf(stderr, "%s: %s\n", program, message);
    return exit_refused;
}

// Builds the image; 0, or exit_refused once the failure is printed. A
// failure of an interrupted build is not printed: the tool ends by the signal.
int build(const std::string& kernel, const std::string& output, bool stream_input, const mk::Options& options,
          const TerminalProgress& progress)
{
    // Interrupted derives from Error, so its handler has to come first, or an interruption would
    // be printed as a refusal.
    try {
        if (stream_input)
            mk::link_stream_file(kernel, output, options);
        else
            mk::build_image_file(kernel, output, options);
        return 0;
    } catch (const mk::Interrupted&) {
        return exit_refused;
    } catch (const mk::Error& e) {
        return refused(progress, e.what());
    } catch (const marlune::host::FileError& e) {
        return refused(progress, e.what());
    } catch (const std::exception& e) {
        // The library names a file in every failure; anything else concerns the build of the kernel.
        return refused(progress, (kernel + ": " + e.what()).c_str());
    }
}

// Ends the tool by `sig` with its default action, so that the exit status
// tells the caller (a shell, make) that the build was interrupted.
[[noreturn]] void die_by(int sig, const TerminalProgress& progress)
{
    // As in refused(), closes a percentage line left open, so that the caller's next output starts
    // on its own line.
    if (progress.shown >= 0 && progress.shown < 100)
        std::fputc('\n', stderr);
    std::fflush(stderr);
    std::signal(sig, SIG_DFL);
    // The signal may be blocked in the mask the tool inherited; raise() would then leave it
    // pending and return.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    // Reached only if the signal did not end the process; uses the shell's convention, for example
    // 130 for SIGINT (2).
    std::_Exit(128 + sig);
}

} // namespace

int main(int argc, char** argv)
{
    // Values from 256 up cannot collide with the characters that getopt_long returns, such as 'o',
    // 'h', ':' and '?'.
    enum { opt_raw = 256, opt_stream, opt_lc, opt_lp, opt_pb, opt_dict, opt_ram, opt_loader, opt_prefix };
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"raw", required_argument, nullptr, opt_raw},
        {"stream", no_argument, nullptr, opt_stream},
        {"lc", required_argument, nullptr, opt_lc},
        {"lp", required_argument, nullptr, opt_lp},
        {"pb", required_argument, nullptr, opt_pb},
        {"dict", required_argument, nullptr, opt_dict},
        {"ram-size", required_argument, nullptr, opt_ram},
        {"loader-dir", required_argument, nullptr, opt_loader},
        {"cross-prefix", required_argument, nullptr, opt_prefix},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    mk::Options options;
    std::string output;
    bool stream_input = false;
    bool lzma_option = false;
    // Silences getopt's own messages. The leading colon in the option string makes a missing value
    // come back as ':', apart from the '?' of an unknown option.
    opterr = 0;
    int c;
    // getopt_long sets index only for a long option, so -1 marks a short one; it is reset in each
    // round, or a short option would take the name of the long one before it.
    int index = -1;
    while ((c = getopt_long(argc, argv, ":o:h", long_options, &index)) != -1) {
        std::uint64_t value = 0;
        std::string bad_number;
        // Number options are named as the table spells them, whatever abbreviation was typed.
        const std::string option = index >= 0 ? std::string("--") + long_options[index].name : "";
        index = -1;
        // Captures by reference: a true result leaves the number in value, a false one the message
        // in bad_number.
        auto number = [&](std::uint64_t lo, std::uint64_t hi) {
            return option_number(option, optarg, lo, hi, value, bad_number);
        };
        // The argument getopt consumed last, used only in error messages. When a value is missing
        // this is the option itself, since nothing follows it.
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        switch (c) {
        case 'o':
            output = optarg;
            break;
        case opt_raw:
            options.raw_output = optarg;
            break;
        case opt_stream:
            stream_input = true;
            break;
        case opt_lc:
            if (!number(0, mk::max_lc))
                return usage_error(bad_number);
            options.lzma.lc = static_cast<unsigned>(value);
            // Records that the option was given, not that it changed anything: --lc with the
            // default value still conflicts with --stream.
            lzma_option = true;
            break;
        case opt_lp:
            if (!number(0, mk::max_lp))
                return usage_error(bad_number);
            options.lzma.lp = static_cast<unsigned>(value);
            lzma_option = true;
            break;
        case opt_pb:
            if (!number(0, mk::max_pb))
                return usage_error(bad_number);
            options.lzma.pb = static_cast<unsigned>(value);
            lzma_option = true;
            break;
        case opt_dict:
            if (!number(mk::min_dict_size, mk::max_dict_size))
                return usage_error(bad_number);
            // The range check comes before the narrowing; max_dict_size fits in 32 bits.
            options.lzma.dict_size = static_cast<std::uint32_t>(value);
            lzma_option = true;
            break;
        case opt_ram:
            if (!number(1, mk::max_ram_size))
                return usage_error(bad_number);
            options.ram_size = value;
            break;
        case opt_loader:
            options.loader_dir = optarg;
            break;
        case opt_prefix:
            options.cross_prefix = optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case ':':
            return usage_error(std::string("option ") + name + " needs a value");
        default:
            return usage_error(std::string("unknown option ") + name);
        }
    }
    // GNU getopt_long moves operands behind the options, so the kernel may stand before -o and is
    // found at optind.
    if (optind >= argc)
        return usage_error("no kernel file given");
    if (argc - optind > 1)
        return usage_error(std::string("more than one kernel file given: ") + argv[optind + 1]);
    if (output.empty())
        return usage_error("no output file given (-o IMAGE)");
    // Tested after the loop because --stream may come before or after the LZMA options.
    if (stream_input && lzma_option)
        return usage_error("the LZMA options do not apply to a ready kernel stream (--stream)");
    const std::string kernel = argv[optind];

    // Has to outlive the build: the callback holds a reference, so that refused() and die_by() see
    // the percentage it last showed.
    TerminalProgress progress{kernel};
    if (!stream_input && ::isatty(STDERR_FILENO))
        options.progress = [&progress](std::uint64_t done, std::uint64_t total) { progress(done, total); };

    int status = 0;
    int interrupted_by = 0;
    {
        // From here SIGINT, SIGTERM and SIGHUP stop the build, which then
        // removes whatever it had made before the tool ends by that signal.
        mk::InterruptScope interrupts;
        status = build(kernel, output, stream_input, options, progress);
        // Read while the scope lives, because its destructor clears the record. A signal that came
        // too late to stop a successful build is ignored: the image is in place and the status
        // stays 0.
        if (status != 0)
            interrupted_by = interrupts.signal();
    }
    // Runs after the scope has ended, so its destructor cannot put an earlier action back over the
    // default one that die_by() installs.
    if (interrupted_by != 0)
        die_by(interrupted_by, progress);
    return status;
}
