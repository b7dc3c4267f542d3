// Coprocessor 0 access: Status through the CPU model's register interface,
// every other register through the board's boot ROM slots.
#include <string>

#include <unicorn/unicorn.h>

#include "board/address_map.h"
#include "board/board.h"
#include "board/boot_rom.h"
#include "marlune/cp0.h"
#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

// Throws BoardError unless register `reg`, select `sel` exists.
void check_cp0(unsigned reg, unsigned sel)
{
    // The slot arithmetic has no check of its own: register 0 select 8 would give read offset 32,
    // which is the slot of register 1 select 0.
    if (reg >= MARLUNE_CP0_REGISTERS || sel >= MARLUNE_CP0_SELECTS)
        throw BoardError("coprocessor 0 register " + std::to_string(reg) + " select " + std::to_string(sel) +
                         " does not exist");
}

} // namespace

// Puts `at` in the value register, runs one slot and returns what that register then holds: the
// value read for an mfc0 slot, the input unchanged for an mtc0 slot.
std::uint32_t Board::run_rom(std::uint32_t rom_offset, std::uint32_t length, std::uint32_t at)
{
    const std::uint32_t saved_at = reg(boot_rom::value_reg);
    const std::uint32_t saved_pc = pc();
    const std::uint32_t saved_status = status();
    // Kernel mode for the ROM code, whatever Status the caller has chosen.
    set_status((saved_status & ~std::uint32_t{MARLUNE_STATUS_KSU}) | MARLUNE_STATUS_ERL);
    set_reg(boot_rom::value_reg, at);
    in_rom_ = true;
    const std::uint64_t begin = rom_virt + rom_offset;
    // Emulation ends on reaching the end of the slot; the two zeros mean no time limit and no
    // instruction limit.
    const uc_err err = uc_emu_start(uc_, begin, begin + length, 0, 0);
    in_rom_ = false;
    // Taken before the restore below overwrites the register. The restore comes ahead of the error
    // check, so a failed slot also gives the caller back its at, pc and Status.
    const std::uint32_t result = reg(boot_rom::value_reg);
    set_reg(boot_rom::value_reg, saved_at);
    set_pc(saved_pc);
    set_status(saved_status);
    if (err != UC_ERR_OK)
        throw BoardError(std::string("boot ROM code at ") + host::hex(begin) +
                         " failed: " + uc_strerror(err));
    return result;
}

void Board::set_cp0(unsigned reg, unsigned sel, std::uint32_t value)
{
    check_cp0(reg, sel);
    // Status cannot be written through a slot: run_rom would put the saved Status back and undo
    // the write.
    if (reg == MARLUNE_CP0_STATUS && sel == 0) {
        set_status(value);
        return;
    }
    const boot_rom::Slot slot = boot_rom::write_slot(reg, sel);
    run_rom(slot.offset, slot.length, value);
}

std::uint32_t Board::cp0(unsigned reg, unsigned sel)
{
    check_cp0(reg, sel);
    // A slot would read the Status that run_rom sets for its own use, with ERL set, not the
    // caller's.
    if (reg == MARLUNE_CP0_STATUS && sel == 0)
        return status();
    const boot_rom::Slot slot = boot_rom::read_slot(reg, sel);
    return run_rom(slot.offset, slot.length, 0);
}

void Board::set_status(std::uint32_t value) { uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &value); }

std::uint32_t Board::status() const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v);
    return v;
}

void Board::set_config(std::uint32_t value) { set_cp0(MARLUNE_CP0_CONFIG, 0, value); }

std::uint32_t Board::config() { return cp0(MARLUNE_CP0_CONFIG, 0); }

} // namespace marlune::board
