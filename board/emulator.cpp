// The board's emulator: the Unicorn engine with the board's memory map, its
// boot ROM and its hooks. Observation ranges add hooks later.
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "board/address_map.h"
#include "board/board.h"
#include "board/boot_rom.h"
#include "board/hooks.h"
#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

// Throws BoardError for a failed set-up step.
void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw BoardError(std::string("emulator set-up failed: ") + what + ": " + uc_strerror(err));
}

} // namespace

Board::Board(const BoardConfig& config) : board_config_(config)
{
    // Checked before the engine opens, so a refused size leaves nothing to close. For example
    // 0x1800 fails, being one and a half pages.
    if (config.ram_size == 0 || config.ram_size % page_size != 0 || config.ram_size > max_ram_size)
        throw BoardError("RAM size " + host::hex(config.ram_size) +
                         " must be a nonzero multiple of 4 KiB up to " + host::hex(max_ram_size));

    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_), "open");
    try {
        // Unicorn takes a CPU model only before the engine is initialised, so this comes ahead of
        // the mappings.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_74KF), "CPU model");
        check(uc_mem_map(uc_, 0, config.ram_size, UC_PROT_ALL), "RAM");
        check(uc_mem_map(uc_, rom_phys, rom_size, UC_PROT_READ | UC_PROT_EXEC), "boot ROM");
        // Both callbacks, like the hooks below, keep `this` as their user data, so the Board must
        // stay at one address.
        check(uc_mmio_map(uc_, MARLUNE_UART_PHYS, uart_window_size, Hooks::uart_read, this, Hooks::uart_write,
                          this),
              "UART");
        const std::vector<std::uint8_t> rom = boot_rom::contents();
        // uc_mem_write works from the host side and is not bound by the mapping's missing write
        // permission.
        check(uc_mem_write(uc_, rom_phys, rom.data(), rom.size()), "boot ROM contents");

        uc_hook h;
        // A begin above the end, here 1 and 0, makes Unicorn call the hook for every address.
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
              "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                          reinterpret_cast<void*>(Hooks::bad_access), this, 1, 0),
              "memory fault hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::exception), this, 1, 0),
              "exception hook");
    } catch (...) {
        // A constructor that throws does not get its destructor run, so the engine is closed here.
        uc_close(uc_);
        throw;
    }
    for (unsigned n = 1; n <= reg_lo; ++n)
        set_reg(n, default_reg_value(n));
}

Board::~Board() { uc_close(uc_); }

// Both bounds are widened because uc_ctl is variadic and reads them as 64-bit values.
void Board::flush_translations(std::uint32_t begin, std::uint32_t end)
{
    // Hooks apply to code translated after they are added.
    uc_ctl_remove_cache(uc_, std::uint64_t{begin}, std::uint64_t{end});
}

void Board::trace(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty trace range " + host::hex(begin) + ".." + host::hex(end));
    uc_hook h;
    // Unicorn's hook range includes its last address, hence end - 1: [0x80001000, 0x80001010)
    // hooks up to 0x8000100f.
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::code), this, begin, end - 1) !=
        UC_ERR_OK)
        throw BoardError("cannot add a trace hook");
    flush_translations(begin, end);
}

void Board::forbid_stores(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty forbidden range " + host::hex(begin) + ".." + host::hex(end));
    const std::uint64_t phys = window_physical(begin, end - begin);
    forbidden_.push_back(
        {static_cast<std::uint32_t>(phys), static_cast<std::uint32_t>(phys + (end - begin))});
    // One hook serves every range, since it sees all stores; later calls only add to forbidden_.
    if (!store_hook_) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(Hooks::store), this, 1, 0) !=
            UC_ERR_OK)
            throw BoardError("cannot add a store hook");
        store_hook_ = true;
        const std::uint32_t ram = board_config_.ram_size;
        // Any translated block may contain a store, so all of RAM is flushed, through both
        // windows. At 384 MiB the KSEG1 end is 0xB8000000, still within 32 bits.
        flush_translations(MARLUNE_KSEG0_BASE, MARLUNE_KSEG0_BASE + ram);
        flush_translations(MARLUNE_KSEG1_BASE, MARLUNE_KSEG1_BASE + ram);
    }
}

} // namespace marlune::board
