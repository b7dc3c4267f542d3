// The board's boot ROM: the code through which the board reaches the
// coprocessor 0 registers that the CPU model's register interface lacks.
//
// Layout: one mfc0 per coprocessor 0 register and select, then one mtc0 +
// ehb pair per register and select, in register-major order. Each slot runs
// alone, from its first word up to the next slot; at carries the value.
#pragma once

#include <cstdint>
#include <vector>

#include "board/address_map.h"
#include "marlune/cp0.h"

namespace marlune::board::boot_rom {

// The general register that carries the value: at.
constexpr unsigned value_reg = 1;

constexpr std::uint32_t slots = MARLUNE_CP0_REGISTERS * MARLUNE_CP0_SELECTS;
constexpr std::uint32_t read_slots = 0x000; // ROM offset of the mfc0 slots, 4 bytes each
constexpr std::uint32_t read_slot_size = 4;
constexpr std::uint32_t write_slots = 0x400; // ROM offset of the mtc0 + ehb slots, 8 bytes each
constexpr std::uint32_t write_slot_size = 8;

// A stretch of ROM code: its offset in the ROM and its length in bytes.
struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// The code that copies register `reg`, select `sel` to at (reg < 32, sel < 8).
constexpr Slot read_slot(unsigned reg, unsigned sel)
{
    return {read_slots + read_slot_size * (reg * MARLUNE_CP0_SELECTS + sel), read_slot_size};
}

// The code that copies at to register `reg`, select `sel` (reg < 32, sel < 8).
constexpr Slot write_slot(unsigned reg, unsigned sel)
{
    return {write_slots + write_slot_size * (reg * MARLUNE_CP0_SELECTS + sel), write_slot_size};
}

static_assert(read_slots + slots * read_slot_size <= write_slots);
static_assert(write_slots + slots * write_slot_size <= rom_size);

// The ROM's contents, rom_size bytes, zero after the slots.
std::vector<std::uint8_t> contents();

} // namespace marlune::board::boot_rom
