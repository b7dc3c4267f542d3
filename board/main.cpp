// marlune-board: boots a boot image on the emulated board, prints the serial
// console as it arrives and, at the stop, one summary line.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace {

using namespace marlune::board;

// These values are also listed in usage_text; change both together. Halt and hand-off return 0.
constexpr int exit_fault = 1;
constexpr int exit_usage = 2;
constexpr int exit_budget = 3;

const char usage_text[] = "usage: marlune-board IMAGE.elf [options]\n"
                          "\n"
                          "Loads IMAGE.elf as the boot firmware does (each PT_LOAD segment at its\n"
                          "address), enters it at its entry point and runs it. The serial console\n"
                          "goes to stdout as it is sent; the summary line and all other messages go\n"
                          "to stderr.\n"
                          "\n"
                          "options:\n"
                          "  --ram SIZE          RAM size in bytes; K and M suffixes allowed (default 64M)\n"
                          "  --reg NAME=VALUE    general register at entry, by o32 name (a0, sp, ...),\n"
                          "                      s8, or $N; repeatable. Unset registers hold distinct\n"
                          "                      default values (0x5EEDnnnn, nn the register number)\n"
                          "  --status VALUE      coprocessor 0 Status at entry (default 0x20400004)\n"
                          "  --config VALUE      coprocessor 0 Config at entry (default 0x80008482;\n"
                          "                      the CPU model takes only the K0 field)\n"
                          "  --trace BEGIN:END   record cache and sync instructions executed at pc in\n"
                          "                      [BEGIN, END); printed to stderr at the stop; repeatable\n"
                          "  --budget N          stop after at most N instructions (default 4000000000)\n"
                          "  --stop-at-handoff   stop when the loader jumps to the kernel (0x80060000\n"
                          "                      from code at 0x81800000 or above); by default the\n"
                          "                      hand-off is noted on stderr and the kernel runs on\n"
                          "  --help              print this text\n"
                          "\n"
                          "Values are decimal or 0x-prefixed hexadecimal.\n"
                          "\n"
                          "summary line: REASON pc=... [address=... (detail)] a0=... a1=... a2=... a3=...\n"
                          "              instructions=N   where REASON is halt, hand-off, fault or budget\n"
                          "\n"
                          "exit status: 0 halt or hand-off, 1 fault, 2 bad usage or unloadable image,\n"
                          "             3 instruction budget used up\n";

// Not derived from std::exception, so main can tell it from other failures and add the hint about
// --help.
struct UsageError {
    std::string message;
};

// Reads the whole of `text` as an unsigned number of at most `max`, or throws UsageError naming
// the option. Base 0 lets strtoull choose the base from the prefix.
std::uint64_t parse_number(std::string_view text, std::string_view option, std::uint64_t max)
{
    std::string s(text);
    std::uint64_t scale = 1;
    // Only --ram takes a suffix: 64M becomes 64 * 1048576 = 67108864.
    if (option == "--ram" && !s.empty() && (s.back() == 'K' || s.back() == 'M')) {
        scale = s.back() == 'K' ? 1024 : 1024 * 1024;
        s.pop_back();
    }
    // strtoull accepts a sign and would turn -1 into the largest unsigned value, so signs are
    // refused first.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        throw UsageError{std::string(option) + ": bad number '" + std::string(text) + "'"};
    // strtoull sets errno on overflow but never clears it, so an old error would look like a bad
    // number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The limit is divided rather than the value multiplied, so the product cannot overflow: with
    // a 32-bit maximum and M, the bound is 4095, so 4095M passes and 4096M does not. Text left
    // after the digits is refused too.
    if (errno != 0 || *end != '\0' || v > max / scale)
        throw UsageError{std::string(option) + ": bad number '" + std::string(text) + "' (at most " +
                         std::to_string(max) + ")"};
    return v * scale;
}

// The command line as parsed. An empty status or config means that run() does not call the setter,
// leaving the board's own value; regs and traces keep the order in which they were given.
struct Options {
    std::string image;
    BoardConfig board;
    std::vector<std::pair<unsigned, std::uint32_t>> regs;
    std::optional<std::uint32_t> status;
    std::optional<std::uint32_t> config;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> traces;
    std::uint64_t budget = RunOptions{}.budget;
    bool stop_at_handoff = false;
    bool help = false;
};

// One pass over the arguments. --help lifts just the need for an image; a bad option beside it
// still throws.
Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and moves i past it, so a value is never read as an option, even
        // if it begins with a dash. Call it once per option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc)
                throw UsageError{std::string(arg) + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--ram") {
            o.board.ram_size = static_cast<std::uint32_t>(parse_number(value(), arg, UINT32_MAX));
        } else if (arg == "--reg") {
            const std::string_view v = value();
            const auto eq = v.find('=');
            if (eq == std::string_view::npos)
                throw UsageError{"--reg: expected NAME=VALUE, got '" + std::string(v) + "'"};
            const auto n = Board::reg_number(v.substr(0, eq));
            // General registers are numbered 0 to 31; a name that maps to a higher number is
            // refused as well.
            if (!n || *n >= 32)
                throw UsageError{"--reg: unknown general register '" + std::string(v.substr(0, eq)) + "'"};
            o.regs.emplace_back(*n,
                                static_cast<std::uint32_t>(parse_number(v.substr(eq + 1), arg, UINT32_MAX)));
        } else if (arg == "--status") {
            o.status = static_cast<std::uint32_t>(parse_number(value(), arg, UINT32_MAX));
        } else if (arg == "--config") {
            o.config = static_cast<std::uint32_t>(parse_number(value(), arg, UINT32_MAX));
        } else if (arg == "--trace") {
            const std::string_view v = value();
            const auto colon = v.find(':');
            if (colon == std::string_view::npos)
                throw UsageError{"--trace: expected BEGIN:END, got '" + std::string(v) + "'"};
            const auto b = static_cast<std::uint32_t>(parse_number(v.substr(0, colon), arg, UINT32_MAX));
            const auto e = static_cast<std::uint32_t>(parse_number(v.substr(colon + 1), arg, UINT32_MAX));
            // The end is exclusive, so equal bounds hold no instruction.
            if (e <= b)
                throw UsageError{"--trace: empty range '" + std::string(v) + "'"};
            o.traces.emplace_back(b, e);
        } else if (arg == "--budget") {
            o.budget = parse_number(value(), arg, UINT64_MAX);
        } else if (arg == "--stop-at-handoff") {
            o.stop_at_handoff = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone dash is refused here too; it does not stand for standard input.
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            throw UsageError{"more than one image given ('" + o.image + "', '" + std::string(arg) + "')"};
        }
    }
    if (!o.help && o.image.empty())
        throw UsageError{"no image given"};
    return o;
}

// For sync the op field holds the stype, and the address is not printed as it has no meaning
// there.
void print_trace(const Board& board)
{
    for (const TraceEvent& e : board.trace_events()) {
        if (e.kind == TraceEvent::Kind::cache)
            std::fprintf(stderr, "trace: pc=0x%08x cache 0x%02x, 0x%08x\n", e.pc, e.op, e.address);
        else
            std::fprintf(stderr, "trace: pc=0x%08x sync %u\n", e.pc, e.op);
    }
}

// Sets the entry state after loading the image, runs to a stop and turns the stop into the exit
// status. Errors from the board pass through to main as exceptions.
int run(const Options& o)
{
    Board board(o.board);
    board.load_elf_file(o.image);
    for (const auto& [n, v] : o.regs)
        board.set_reg(n, v);
    if (o.status)
        board.set_status(*o.status);
    if (o.config)
        board.set_config(*o.config);
    for (const auto& [b, e] : o.traces)
        board.trace(b, e);

    // The last console byte, kept so that messages on stderr start on a fresh line. It begins as a
    // newline because nothing has been printed yet.
    char last = '\n';
    board.on_console([&last](std::uint8_t byte) {
        std::fputc(byte, stdout);
        // Flushed per byte, so the console shows output as it is sent and in order with stderr.
        std::fflush(stdout);
        last = static_cast<char>(byte);
    });

    RunOptions run;
    run.budget = o.budget;
    Stop stop = board.run(run);
    // Unless the user asked to stop here, the hand-off is only reported and the same board runs
    // on.
    if (stop.reason == StopReason::hand_off && !o.stop_at_handoff) {
        std::fprintf(stderr,
                     "%shand-off to 0x%08x from 0x%08x after %" PRIu64 " instructions; the kernel runs on\n",
                     last == '\n' || last == '\r' ? "" : "\n", stop.pc, stop.address, board.instructions());
        last = '\n';
        // The second run gets what the first left, so both together keep to the budget: 1000 with
        // 300 used leaves 700.
        run.budget = o.budget - board.instructions();
        // Without a hand-off condition the resumed run goes on to a halt, a fault or the end of
        // the budget.
        run.hand_off.reset();
        stop = board.run(run);
    }

    // The line break goes to stderr, so stdout holds nothing but the console's own bytes.
    if (last != '\n' && last != '\r')
        std::fputc('\n', stderr);
    print_trace(board);
    std::fprintf(stderr, "%s a0=0x%08x a1=0x%08x a2=0x%08x a3=0x%08x instructions=%" PRIu64 "\n",
                 describe(stop).c_str(), board.reg("a0"), board.reg("a1"), board.reg("a2"), board.reg("a3"),
                 board.instructions());
    switch (stop.reason) {
    case StopReason::halt:
    case StopReason::hand_off:
        return 0;
    case StopReason::fault:
        return exit_fault;
    case StopReason::budget:
        return exit_budget;
    }
    // Reached only if the reason is none of the enumerators; it then counts as a fault.
    return exit_fault;
}

} // namespace

// Parsing and running share one try block: a bad command line and any other exception, such as an
// image that fails to load, both end with exit_usage. Only the first points to --help.
int main(int argc, char** argv)
{
    try {
        const Options o = parse(argc, argv);
        if (o.help) {
            std::fputs(usage_text, stdout);
            return 0;
        }
        return run(o);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "marlune-board: %s (see --help)\n", e.message.c_str());
        return exit_usage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlune-board: %s\n", e.what());
        return exit_usage;
    }
}
