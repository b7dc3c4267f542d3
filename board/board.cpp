// The Board API: stops, loading, memory, registers, instruction counts and
// runs. The emulator set-up and its hooks are in board/emulator.cpp and
// board/hooks.cpp, coprocessor 0 access in board/board_cp0.cpp.
#include "board/board.h"

#include <algorithm>
#include <array>
#include <string>

#include <unicorn/unicorn.h>

#include "board/address_map.h"
#include "board/load_plan.h"
#include "board/uc_cpu.h"
#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

using host::hex;

// Never equal to a 32-bit block address.
constexpr std::uint64_t no_hand_off = std::uint64_t{1} << 32;

// A pc no run ever reaches: bit 0 of a MIPS pc is never set.
constexpr std::uint64_t no_exit = 0xFFFFFFFF;

// The position is the register number, which reg_number and reg_name both rely on. Register 30 is
// listed as fp; its other name, s8, is handled in reg_number.
constexpr std::array<std::string_view, 32> reg_names = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

} // namespace

// ---- stops ------------------------------------------------------------------------

std::string_view to_string(StopReason reason)
{
    switch (reason) {
    case StopReason::hand_off:
        return "hand-off";
    case StopReason::halt:
        return "halt";
    case StopReason::fault:
        return "fault";
    case StopReason::budget:
        return "budget";
    }
    return "?";
}

// Stop::address depends on the reason: for a fault it is the address at fault, for a hand-off the
// place the jump came from. For the other reasons it is left out.
std::string describe(const Stop& stop)
{
    std::string s = std::string(to_string(stop.reason)) + " pc=" + hex(stop.pc);
    if (stop.reason == StopReason::fault)
        s += " address=" + hex(stop.address) + " (" + stop.detail + ")";
    else if (stop.reason == StopReason::hand_off)
        s += " from=" + hex(stop.address);
    return s;
}

// ---- loading and memory ---------------------------------------------------------

std::uint32_t Board::load_elf(std::span<const std::uint8_t> file)
{
    const ElfImage image = parse_elf(file);

    // Physical extent of each segment, all checked before anything is written.
    std::vector<Extent> extents;
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const ElfSegment& seg = image.segments[i];
        const std::string name =
            "segment " + std::to_string(i) + " at " + hex(seg.vaddr) + "+" + hex(seg.memsz);
        std::uint64_t phys;
        try {
            phys = window_physical(seg.vaddr, seg.memsz);
        } catch (const BoardError& e) {
            // window_physical knows only the address, so the segment's number and range are put in
            // front of its message.
            throw BoardError(name + ": " + e.what());
        }
        if (phys + seg.memsz > board_config_.ram_size)
            throw BoardError(name + " does not fit in the board's RAM of " + hex(board_config_.ram_size) +
                             " bytes");
        // One extent per segment, in the same order, because the pieces of the load plan name
        // their segment by index and use it for both lists.
        extents.push_back({phys, phys + seg.memsz});
    }

    // Each byte once, the later segment winning: a file of many overlapping
    // segments costs no more than one pass over RAM.
    static const std::vector<std::uint8_t> zeros(1u << 16, 0);
    for (const LoadPiece& piece : load_plan(extents)) {
        const ElfSegment& seg = image.segments[piece.segment];
        // Physical end of the bytes the file supplies; the rest of the segment, up to memsz, is
        // filled with zeros.
        const std::uint64_t data_end = extents[piece.segment].begin + seg.data.size();
        for (std::uint64_t at = piece.range.begin; at < piece.range.end;) {
            // Written through KSEG0 whichever window the segment was linked for, since both reach
            // the same RAM.
            const auto vaddr = static_cast<std::uint32_t>(MARLUNE_KSEG0_BASE + at);
            std::uint64_t n;
            // A piece can straddle the end of the data. With 0x100 bytes of data and a memsz of
            // 0x20100, a piece covering the whole segment takes one write of 0x100 data bytes,
            // then two of 0x10000 zeros.
            if (at < data_end) {
                n = std::min(piece.range.end, data_end) - at;
                write(vaddr, seg.data.subspan(at - extents[piece.segment].begin, n));
            } else {
                n = std::min<std::uint64_t>(piece.range.end - at, zeros.size());
                write(vaddr, std::span(zeros).first(n));
            }
            at += n;
        }
    }
    // Set last, so a load that throws leaves the pc as it was.
    set_pc(image.entry);
    return image.entry;
}

std::uint32_t Board::load_elf_file(const std::string& path)
{
    // The size limit is enforced before any parsing, so an oversized file never reaches load_elf.
    const std::vector<std::uint8_t> bytes = host::read_file(path, max_image_file_size);
    if (bytes.size() > max_image_file_size)
        throw BoardError(path + ": larger than " + std::to_string(max_image_file_size) +
                         " bytes, more than any boot image the board can load");
    try {
        return load_elf(bytes);
    } catch (const std::runtime_error& e) {
        // Any std::runtime_error from the load comes out as a BoardError that names the file.
        throw BoardError(path + ": " + e.what());
    }
}

void Board::load_raw(std::uint32_t vaddr, std::span<const std::uint8_t> bytes)
{
    // With no bytes, write returns at once and only the pc changes; the address is then not
    // checked.
    write(vaddr, bytes);
    set_pc(vaddr);
}

void Board::write(std::uint32_t vaddr, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    const std::uint64_t phys = window_physical(vaddr, bytes.size());
    // The range check comes first, so the emulator is only asked to write inside RAM. The boot ROM
    // is refused here, although read accepts it.
    if (phys + bytes.size() > board_config_.ram_size ||
        uc_mem_write(uc_, phys, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw BoardError("cannot write " + std::to_string(bytes.size()) + " bytes at " + hex(vaddr) +
                         ": not in the board's RAM of " + hex(board_config_.ram_size) + " bytes");
    // Code translated from the old bytes must not run again.
    uc_ctl_remove_cache(uc_, phys + MARLUNE_KSEG0_BASE, phys + MARLUNE_KSEG0_BASE + bytes.size());
    // The same bytes can have been translated under either window's address: physical 0x1000 runs
    // as 0x80001000 or as 0xA0001000. Both ranges must therefore be dropped.
    uc_ctl_remove_cache(uc_, phys + MARLUNE_KSEG1_BASE, phys + MARLUNE_KSEG1_BASE + bytes.size());
}

void Board::write_word(std::uint32_t vaddr, std::uint32_t word)
{
    std::uint8_t b[4];
    host::store_be32(b, word);
    write(vaddr, b);
}

std::vector<std::uint8_t> Board::read(std::uint32_t vaddr, std::uint32_t size) const
{
    std::vector<std::uint8_t> out(size);
    if (size == 0)
        return out;
    const std::uint64_t phys = window_physical(vaddr, size);
    const bool in_ram = phys + size <= board_config_.ram_size;
    const bool in_rom = phys >= rom_phys && phys + size <= rom_phys + rom_size;
    // The range must lie wholly in RAM or wholly in the ROM.
    if (!(in_ram || in_rom) || uc_mem_read(uc_, phys, out.data(), size) != UC_ERR_OK)
        throw BoardError("cannot read " + std::to_string(size) + " bytes at " + hex(vaddr) +
                         ": not in the board's memory");
    return out;
}

std::uint32_t Board::read_word(std::uint32_t vaddr) const { return host::load_be32(read(vaddr, 4).data()); }

// ---- registers -----------------------------------------------------------------------

std::uint32_t Board::default_reg_value(unsigned number) { return 0x5EED0000u | number << 8 | number; }

std::optional<unsigned> Board::reg_number(std::string_view name)
{
    // The dollar sign is optional before a name and required before a number: "$29" and "$sp" both
    // give 29, while "29" is unknown. "$32" is refused outright; "$" alone leaves an empty name
    // that matches nothing.
    if (!name.empty() && name[0] == '$') {
        name.remove_prefix(1);
        // At most two digits reach stoul, so it can neither fail to parse nor overflow.
        if (!name.empty() && name.size() <= 2 &&
            name.find_first_not_of("0123456789") == std::string_view::npos) {
            const unsigned n = static_cast<unsigned>(std::stoul(std::string(name)));
            if (n < 32)
                return n;
            return std::nullopt;
        }
    }
    for (unsigned i = 0; i < reg_names.size(); ++i)
        if (reg_names[i] == name)
            return i;
    if (name == "s8")
        return 30;
    if (name == "hi")
        return reg_hi;
    if (name == "lo")
        return reg_lo;
    return std::nullopt;
}

std::string_view Board::reg_name(unsigned number)
{
    if (number < 32)
        return reg_names[number];
    if (number == reg_hi)
        return "hi";
    if (number == reg_lo)
        return "lo";
    return "?";
}

namespace {

// The number for a register name; throws BoardError for a name it does not know.
unsigned checked_number(std::string_view name)
{
    const auto n = Board::reg_number(name);
    if (!n)
        throw BoardError("unknown register name '" + std::string(name) + "'");
    return *n;
}

} // namespace

void Board::set_reg(unsigned number, std::uint32_t value)
{
    // reg_lo is the highest number accepted, so hi and lo can be set like the general registers.
    if (number > reg_lo)
        throw BoardError("register number " + std::to_string(number) + " is out of range");
    // Register zero is hard-wired to 0 on MIPS, so a write to it is dropped without an error.
    if (number == 0)
        return;
    uc_reg_write(uc_, uc_reg_id(number), &value);
}

void Board::set_reg(std::string_view name, std::uint32_t value) { set_reg(checked_number(name), value); }

std::uint32_t Board::reg(unsigned number) const
{
    if (number > reg_lo)
        throw BoardError("register number " + std::to_string(number) + " is out of range");
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(number), &v);
    return v;
}

std::uint32_t Board::reg(std::string_view name) const { return reg(checked_number(name)); }

std::uint32_t Board::pc() const { return UcCpu(uc_).pc(); }

void Board::set_pc(std::uint32_t pc) { uc_reg_write(uc_, UC_MIPS_REG_PC, &pc); }

// ---- instruction counts ------------------------------------------------------------

std::size_t Board::count_range(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty counted range " + hex(begin) + ".." + hex(end));
    // The index returned is the handle for instructions_in. Ranges are only appended here, so
    // earlier handles stay valid, and run does not reset their counts.
    counted_.push_back({begin, end, 0});
    return counted_.size() - 1;
}

std::uint64_t Board::instructions_in(std::size_t range) const
{
    if (range >= counted_.size())
        throw BoardError("no counted range " + std::to_string(range));
    return counted_[range].count;
}

// ---- running --------------------------------------------------------------------------

void Board::stop_with(StopReason reason, std::uint32_t pc, std::uint32_t address, std::string detail)
{
    // The first stop of a run wins: later calls ask the emulator to stop again but do not
    // overwrite the recorded cause.
    if (!stop_)
        stop_ = Stop{reason, pc, address, std::move(detail)};
    uc_emu_stop(uc_);
}

Stop Board::run(const RunOptions& options)
{
    // Must be cleared before the start, because stop_with keeps a stop that is already there and
    // the new run would report the old one.
    stop_.reset();
    // Without a hand-off in the options the target is 2^32, which no 32-bit block address can
    // equal, so the comparison needs no separate flag.
    hand_off_target_ = options.hand_off ? std::uint64_t{options.hand_off->target} : no_hand_off;
    hand_off_from_min_ = options.hand_off ? options.hand_off->from_min : 0;
    budget_left_ = options.budget;
    // The block of an earlier run must not be blamed for a new fault. Until a block is known,
    // locate_exception reports run_start, so it is set to the pc this run begins at.
    block_.known = false;
    block_.run_start = pc();
    repeats_ = 0;
    halt_.reset();

    // The two zeros mean no time limit and no instruction limit in the emulator itself, and
    // no_exit is never reached, so the run normally ends through stop_with.
    const uc_err err = uc_emu_start(uc_, pc(), no_exit, 0, 0);
    // The emulator returned without stop_with having been called; this becomes a fault at the
    // current pc, so the caller gets a Stop with a reason in any case.
    if (!stop_) {
        const std::string why = err != UC_ERR_OK ? std::string("emulator error: ") + uc_strerror(err)
                                                 : std::string("the emulator stopped without a reason");
        stop_ = Stop{StopReason::fault, pc(), 0, why};
    }
    // An exception or a UART fault leaves the emulator's pc elsewhere.
    if (stop_->reason == StopReason::fault)
        set_pc(stop_->pc);
    return *stop_;
}

Stop Board::run_from(std::uint32_t entry, const RunOptions& options)
{
    // Comes before run, which takes its starting address from the pc register.
    set_pc(entry);
    return run(options);
}

} // namespace marlune::board
