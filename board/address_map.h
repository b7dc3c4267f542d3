// The board's physical memory map and how the CPU reaches it without a TLB.
#pragma once

#include <cstdint>
#include <optional>

#include "marlune/constants.h"

namespace marlune::board {

// Boot ROM, at the MIPS reset vector.
constexpr std::uint64_t rom_phys = 0x1FC00000;
constexpr std::uint32_t rom_size = 0x1000;
constexpr std::uint32_t rom_virt = MARLUNE_KSEG1_BASE + rom_phys;
// The UART's register window at MARLUNE_UART_PHYS.
constexpr std::uint32_t uart_window_size = 0x1000;
// The SoC's device registers, the UART among them, start here: RAM stays below.
constexpr std::uint32_t device_region = MARLUNE_UART_PHYS & 0xFF000000;
constexpr std::uint32_t max_ram_size = device_region;
constexpr std::uint32_t page_size = 0x1000;

// The KSEG0 and KSEG1 windows: 512 MiB each onto physical 0.
constexpr std::uint32_t kseg_window_mask = 0x1FFFFFFF;
constexpr std::uint32_t kseg2_base = 0xC0000000;

// Whether the CPU needs the TLB for `address` while in kernel mode: it lies
// below KSEG0 or in KSEG2 or KSEG3.
constexpr bool outside_unmapped_windows(std::uint32_t address)
{
    return address < MARLUNE_KSEG0_BASE || address >= kseg2_base;
}

// Where the CPU finds a virtual address without a TLB: KSEG0 and KSEG1 map
// onto physical 0; below them (kuseg, unmapped only while Status.ERL is set)
// the address is the physical one. KSEG2 and KSEG3 need the TLB: nullopt.
constexpr std::optional<std::uint64_t> cpu_physical(std::uint32_t vaddr)
{
    if (vaddr >= kseg2_base)
        return std::nullopt;
    if (vaddr >= MARLUNE_KSEG0_BASE)
        return vaddr & kseg_window_mask;
    return vaddr;
}

// The physical address of [vaddr, vaddr + size), which must lie in one of
// KSEG0 and KSEG1. Throws BoardError otherwise.
std::uint64_t window_physical(std::uint32_t vaddr, std::uint64_t size);

} // namespace marlune::board
