// The emulated board: a MIPS32 74K core (Unicorn), RAM from physical address
// 0, the SoC's UART transmitter and a boot firmware that loads a boot image
// and enters it with registers the caller chooses.
//
// Typical use:
//
//     marlune::board::Board board;                  // 64 MiB RAM
//     board.load_elf_file("marlune.elf");           // pc = e_entry
//     board.set_reg("a0", 0x11111111);
//     board.trace(loader_start, decoder_start);     // cache/sync events
//     Stop s = board.run();                         // stops at the hand-off
//     ... check s, board.reg("a0"), board.console() ...
//     s = board.run({.hand_off = std::nullopt});    // the kernel runs on
//
// Addresses are 32-bit virtual addresses in KSEG0 (0x80000000) or KSEG1
// (0xA0000000) unless said otherwise; both windows reach the same physical
// memory. Errors in the caller's requests (bad register name, address outside
// the board's memory, malformed ELF file) throw BoardError or ElfError; what
// the emulated program does wrong is reported as a Stop, never thrown.
//
// The emulator knows the pc only at the start of each translated block. The
// pc of a UART access, a forbidden store, a faulting access or a CPU
// exception is worked out from the running block and the registers, which are
// exact at that instruction: it is the one instruction of the block that fits
// the event. Only a block that changes a base register after using it and
// then touches the same address again through it could mislead this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/cpu_view.h"
#include "board/elf.h"
#include "board/halt.h"
#include "board/uart.h"
#include "marlune/constants.h"

struct uc_struct;

namespace marlune::board {

class BoardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings fixed when the board is built.
struct BoardConfig {
    // RAM from physical address 0: a multiple of 4 KiB, at most 384 MiB (the
    // SoC's device registers start at physical 0x18000000).
    std::uint32_t ram_size = 64u << 20;
};

enum class StopReason {
    hand_off, // control arrived at the hand-off target (see HandOff)
    halt,     // an endless loop that does nothing
    fault,    // a failing access or a CPU exception
    budget,   // the run's instruction budget is used up
};

std::string_view to_string(StopReason reason);

struct Stop {
    StopReason reason = StopReason::fault;
    // hand-off: the target, not yet executed; halt: the start of the loop;
    // budget: the next instruction to run; fault: the instruction that failed.
    std::uint32_t pc = 0;
    // fault: the address that failed (data address, or the pc for a fetch);
    // hand-off: the start of the block that made the jump; otherwise 0.
    std::uint32_t address = 0;
    // fault: what went wrong, in words; empty for the other reasons.
    std::string detail;
};

// One line describing a stop, e.g. "fault pc=0x80060010 address=0xb8020000 (...)".
std::string describe(const Stop& stop);

// A hand-off is the arrival of control at `target` from a block that starts
// at or above `from_min`. The default is the loader's jump into the kernel:
// the kernel load address, reached from code at the link base or above.
struct HandOff {
    std::uint32_t target = MARLUNE_KERNEL_LOAD_ADDR;
    std::uint32_t from_min = MARLUNE_LINK_BASE;

    // Arrival at `target` from anywhere.
    static HandOff at(std::uint32_t target) { return {target, 0}; }
};

struct RunOptions {
    // Most instructions this run may execute. The run stops before the first
    // block that would go past it.
    std::uint64_t budget = 4'000'000'000;
    // Where to stop as a hand-off; std::nullopt runs on through it. The first
    // block of a run never counts as a hand-off, so a run started at the
    // target (e.g. continuing after a hand-off stop) goes on.
    std::optional<HandOff> hand_off = HandOff{};
};

// A `cache` or `sync` instruction executed inside a trace range.
struct TraceEvent {
    enum class Kind { cache, sync };
    Kind kind = Kind::cache;
    std::uint32_t pc = 0;
    std::uint32_t op = 0;      // cache: the operation (bits 20..16); sync: the stype field
    std::uint32_t address = 0; // cache: the effective address; sync: 0
    bool operator==(const TraceEvent&) const = default;
};

// UartAccess (board/uart.h): one access to the UART's two modelled registers.

// A store that touched a forbidden range.
struct ForbiddenStore {
    std::uint32_t address = 0; // virtual address of the store
    std::uint32_t size = 0;    // bytes stored
    std::uint32_t pc = 0;
    bool operator==(const ForbiddenStore&) const = default;
};

class Board {
public:
    explicit Board(const BoardConfig& config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardConfig& board_config() const { return board_config_; }

    // ---- boot firmware: loading --------------------------------------------

    // Loads each PT_LOAD segment's p_filesz bytes at p_vaddr, zero-fills it to
    // p_memsz, and sets the pc to e_entry, which it returns. Every segment must
    // lie in RAM through KSEG0 or KSEG1. Throws ElfError or BoardError.
    std::uint32_t load_elf(std::span<const std::uint8_t> file);
    // The same, from a file of any kind (a FIFO too). At most
    // max_image_file_size bytes are read: a longer file, or a device without
    // an end such as /dev/zero, is refused. Errors name the file.
    std::uint32_t load_elf_file(const std::string& path);
    // No boot image the board can load comes near this: its RAM is 384 MiB at most.
    static constexpr std::uint64_t max_image_file_size = std::uint64_t{512} << 20;

    // Places raw bytes at `vaddr` and sets the pc there.
    void load_raw(std::uint32_t vaddr, std::span<const std::uint8_t> bytes);

    // ---- memory, through KSEG0 or KSEG1 ------------------------------------------

    // Writes RAM. Code translated from the old bytes is dropped.
    void write(std::uint32_t vaddr, std::span<const std::uint8_t> bytes);
    void write_word(std::uint32_t vaddr, std::uint32_t word); // big-endian
    // Reads RAM or the boot ROM (never the UART).
    std::vector<std::uint8_t> read(std::uint32_t vaddr, std::uint32_t size) const;
    std::uint32_t read_word(std::uint32_t vaddr) const; // big-endian

    // ---- registers -----------------------------------------------------------
    //
    // General registers are numbered 0 to 31; reg_hi and reg_lo number hi and lo.
    // Names are the o32 names (zero, at, v0, v1, a0-a3, t0-t9, s0-s7, k0, k1,
    // gp, sp, fp or s8, ra), "hi", "lo", or "$N". At construction every
    // register but zero holds default_reg_value(n), so all are distinct.
    // Reads give the value now, i.e. at the last stop.

    static constexpr unsigned reg_hi = 32;
    static constexpr unsigned reg_lo = 33;
    static std::uint32_t default_reg_value(unsigned number);
    // The number for a name, or std::nullopt.
    static std::optional<unsigned> reg_number(std::string_view name);
    // The o32 name of a register number ("hi" and "lo" for reg_hi and reg_lo).
    static std::string_view reg_name(unsigned number);

    void set_reg(unsigned number, std::uint32_t value); // writes to zero are ignored
    void set_reg(std::string_view name, std::uint32_t value);
    std::uint32_t reg(unsigned number) const;
    std::uint32_t reg(std::string_view name) const;
    std::uint32_t pc() const;
    void set_pc(std::uint32_t pc);

    // ---- coprocessor 0 ---------------------------------------------------------
    //
    // Status goes through the CPU model's register interface. The other
    // registers are reached by one mtc0 or mfc0 that the board runs, in kernel
    // mode, from its boot ROM (physical 0x1FC00000) with at as the only
    // register used; at, the pc and Status are restored afterwards, so no
    // general register and no RAM changes and no instruction is counted. The
    // model decides which bits take a write: of Config only K0 (bits 2..0);
    // Count and Compare always read 0. At reset Status is 0x20400004, Config
    // 0x80008482. Reads give the value now, i.e. at the last stop.

    void set_status(std::uint32_t value);
    std::uint32_t status() const;
    void set_config(std::uint32_t value);
    std::uint32_t config();
    // Any coprocessor 0 register by number (0-31) and select (0-7).
    void set_cp0(unsigned reg, unsigned sel, std::uint32_t value);
    std::uint32_t cp0(unsigned reg, unsigned sel = 0);

    // ---- UART (physical 0x18020000, reached at 0xB8020000) --------------------
    //
    // Only aligned 32-bit stores to the THR (offset 0x00) and aligned 32-bit
    // loads of the LSR (offset 0x14) are modelled; any other UART access stops
    // the run as a fault (the rest of the block that made it still runs).

    // Line status of an idle transmitter: holding register and transmitter empty.
    static constexpr std::uint32_t lsr_idle = Uart::lsr_idle;
    // LSR loads return `values` in order, then `then` for ever. The default is
    // no values, then lsr_idle.
    void set_lsr_script(std::vector<std::uint32_t> values, std::uint32_t then = lsr_idle)
    {
        uart_.set_lsr_script(std::move(values), then);
    }
    // Bits 7..0 of each word stored to the THR, in order.
    const std::string& console() const { return uart_.console(); }
    // Each word stored to the THR, exactly as stored.
    const std::vector<std::uint32_t>& thr_words() const { return uart_.thr_words(); }
    // Every LSR load and THR store, in order.
    const std::vector<UartAccess>& uart_log() const { return uart_.log(); }
    // Called with each byte as it is sent (e.g. to print the console live).
    void on_console(std::function<void(std::uint8_t)> sink) { uart_.on_console(std::move(sink)); }

    // ---- observation set-up --------------------------------------------------
    //
    // Ranges are [begin, end) of virtual addresses. Each costs only where it
    // applies: a trace range puts a per-instruction hook on the code inside
    // it alone; forbidden ranges put a hook on every store once the first is
    // declared, so declare them only when a test needs them.

    // Records every `cache` and `sync` executed at a pc in [begin, end).
    void trace(std::uint32_t begin, std::uint32_t end);
    // Records every store that writes a byte of [begin, end). Ranges are
    // compared by physical address, so a store through the other window counts.
    void forbid_stores(std::uint32_t begin, std::uint32_t end);
    // Counts the instructions of blocks that start in [begin, end); returns
    // the index for instructions_in().
    std::size_t count_range(std::uint32_t begin, std::uint32_t end);

    // ---- observations ----------------------------------------------------------

    const std::vector<TraceEvent>& trace_events() const { return trace_events_; }
    // The first max_forbidden_stores such stores; forbidden_store_count() counts all.
    static constexpr std::size_t max_forbidden_stores = 65536;
    const std::vector<ForbiddenStore>& forbidden_stores() const { return forbidden_stores_; }
    std::uint64_t forbidden_store_count() const { return forbidden_store_count_; }
    // Instructions executed by all runs so far (counted per block: a block
    // that faults part-way counts in full).
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t instructions_in(std::size_t range) const;

    // ---- running ------------------------------------------------------------------

    // Runs from the current pc until a stop. After a hand-off, halt or budget
    // stop the pc is where the run stopped and run() again goes on from there.
    // After a fault the pc is Stop::pc.
    Stop run(const RunOptions& options = {});
    // Sets the pc to `entry`, then runs.
    Stop run_from(std::uint32_t entry, const RunOptions& options = {});

private:
    friend struct Hooks; // the emulator's callbacks, in board/hooks.cpp

    struct Range {
        std::uint32_t begin, end; // physical for forbidden ranges, virtual otherwise
    };
    struct CountedRange {
        std::uint32_t begin, end;
        std::uint64_t count;
    };

    void stop_with(StopReason reason, std::uint32_t pc, std::uint32_t address, std::string detail);
    std::uint32_t run_rom(std::uint32_t rom_offset, std::uint32_t length, std::uint32_t at);
    void flush_translations(std::uint32_t begin, std::uint32_t end);

    BoardConfig board_config_;
    uc_struct* uc_ = nullptr;
    bool in_rom_ = false; // the board's own ROM code runs: the hooks stand aside

    // State of the current run.
    std::optional<Stop> stop_;
    std::uint64_t hand_off_target_ = 0; // 2^32 when the run has no hand-off rule
    std::uint32_t hand_off_from_min_ = 0;
    std::uint64_t budget_left_ = 0;
    RunningBlock block_;        // the block that ran last
    std::uint64_t repeats_ = 0; // consecutive runs of that block
    HaltTest halt_;
    // The emulator knows the pc only at block starts; memory events find
    // their instruction by counting the events since the block began.
    std::uint64_t block_serial_ = 0;    // blocks started so far
    std::uint64_t uart_serial_ = 0;     // block of the last UART access
    std::uint32_t uart_in_block_ = 0;   // UART accesses in that block so far
    std::uint64_t store_serial_ = 0;    // block of the last store seen by the store hook
    std::uint32_t stores_in_block_ = 0; // stores in that block so far

    // Set-up and observations.
    Uart uart_;
    std::vector<TraceEvent> trace_events_;
    std::vector<Range> forbidden_;
    std::vector<ForbiddenStore> forbidden_stores_;
    std::uint64_t forbidden_store_count_ = 0;
    bool store_hook_ = false;
    std::vector<CountedRange> counted_;
    std::uint64_t instructions_ = 0;
};

} // namespace marlune::board
