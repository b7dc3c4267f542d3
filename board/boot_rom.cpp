/*
 * Builds the ROM image by asking read_slot and write_slot for each offset. Board runs slots at
 * offsets from the same functions, so the two sides cannot disagree on the layout.
 */
#include "board/boot_rom.h"

#include "board/mips_insn.h"
#include "tools/support/host_support.h"

namespace marlune::board::boot_rom {

std::vector<std::uint8_t> contents()
{
    std::vector<std::uint8_t> rom(rom_size, 0);
    for (unsigned reg = 0; reg < MARLUNE_CP0_REGISTERS; ++reg) {
        for (unsigned sel = 0; sel < MARLUNE_CP0_SELECTS; ++sel) {
            const Slot r = read_slot(reg, sel);
            const Slot w = write_slot(reg, sel);
            host::store_be32(&rom[r.offset], mips::mfc0(value_reg, reg, sel));
            host::store_be32(&rom[w.offset], mips::mtc0(value_reg, reg, sel));
            // The ehb clears the execution hazard that mtc0 leaves before the slot ends.
            host::store_be32(&rom[w.offset + 4], mips::ehb);
        }
    }
    return rom;
}

} // namespace marlune::board::boot_rom
