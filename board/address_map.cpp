/*
 * Turns a KSEG0 or KSEG1 address range into the physical address behind it, refusing a range that
 * leaves its window.
 */
#include "board/address_map.h"

#include <string>

#include "board/board.h"
#include "tools/support/host_support.h"

namespace marlune::board {

std::uint64_t window_physical(std::uint32_t vaddr, std::uint64_t size)
{
    if (vaddr < MARLUNE_KSEG0_BASE || vaddr >= kseg2_base)
        throw BoardError("address " + host::hex(vaddr) + " is not in KSEG0 or KSEG1");
    const std::uint64_t phys = vaddr & kseg_window_mask;
    // Summed in 64 bits, so 0x9FFFFFFC+8 gives 0x20000004 and is refused.
    if (phys + size > std::uint64_t{kseg_window_mask} + 1)
        throw BoardError("range " + host::hex(vaddr) + "+" + std::to_string(size) +
                         " runs past the end of its window");
    return phys;
}

} // namespace marlune::board
