// The boot ROM's coprocessor 0 slots: where each lies and what it holds.
#include <gtest/gtest.h>

#include <set>

#include "board/boot_rom.h"
#include "board/mips_insn.h"
#include "tools/support/host_support.h"

namespace {

using namespace marlune::board;
using marlune::host::load_be32;

// Walks all 256 register and select pairs. The 512 slot starts must all differ, or running one
// slot would perform another's move.
TEST(BootRom, EachSlotMovesItsRegisterAndSelectThroughAt)
{
    const std::vector<std::uint8_t> rom = boot_rom::contents();
    ASSERT_EQ(rom.size(), rom_size);
    std::set<std::uint32_t> starts;
    for (unsigned reg = 0; reg < MARLUNE_CP0_REGISTERS; ++reg) {
        for (unsigned sel = 0; sel < MARLUNE_CP0_SELECTS; ++sel) {
            const boot_rom::Slot r = boot_rom::read_slot(reg, sel);
            const boot_rom::Slot w = boot_rom::write_slot(reg, sel);
            ASSERT_EQ(r.length, 4u);
            ASSERT_EQ(w.length, 8u);
            // An assertion, not an expectation, because the loads below would read outside the
            // vector if the slot ran past the ROM.
            ASSERT_LE(w.offset + w.length, rom.size());
            EXPECT_TRUE(starts.insert(r.offset).second) << reg << "," << sel;
            EXPECT_TRUE(starts.insert(w.offset).second) << reg << "," << sel;
            EXPECT_EQ(load_be32(&rom[r.offset]), mips::mfc0(boot_rom::value_reg, reg, sel))
                << reg << "," << sel;
            EXPECT_EQ(load_be32(&rom[w.offset]), mips::mtc0(boot_rom::value_reg, reg, sel))
                << reg << "," << sel;
            // mtc0 leaves a hazard: later instructions may still see the old value. The ehb clears
            // it, which is why a write slot is twice as long as a read slot.
            EXPECT_EQ(load_be32(&rom[w.offset + 4]), mips::ehb) << reg << "," << sel;
        }
    }
}

// Literal words check the encoders as well, since the test above uses them on its expected side.
// For WatchHi: 0x40800000 for mtc0, 1 << 16, 19 << 11 = 0x9800 and select 7 give 0x40819807.
TEST(BootRom, SlotsOfKnownRegistersHoldTheAssemblersWords)
{
    const std::vector<std::uint8_t> rom = boot_rom::contents();
    // mfc0 $1, $16 (Config), mtc0 $1, $19, 7 (WatchHi select 7), mtc0 $1, $13 (Cause)
    EXPECT_EQ(load_be32(&rom[boot_rom::read_slot(MARLUNE_CP0_CONFIG, 0).offset]), 0x40018000u);
    EXPECT_EQ(load_be32(&rom[boot_rom::write_slot(MARLUNE_CP0_WATCHHI, 7).offset]), 0x40819807u);
    EXPECT_EQ(load_be32(&rom[boot_rom::write_slot(MARLUNE_CP0_CAUSE, 0).offset]), 0x40816800u);
}

} // namespace
