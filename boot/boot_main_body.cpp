// boot_main's C++ part on the target: the boot sequence over the link's
// addresses, with the kernel decoded and entered at the kernel load address
// and the decoder workspace bounded by the RAM end.
#include <cstdint>

#include "boot/boot_sequence.h"
#include "boot/layout.h"
#include "marlune/constants.h"

extern "C" std::uint32_t boot_main_body()
{
    // A RAM end at or below the stack top leaves no room at all, so that
    // every workspace is refused; the builder refuses such an image anyway.
    const auto ram_end = reinterpret_cast<std::uintptr_t>(__ram_end);
    const auto base = reinterpret_cast<std::uintptr_t>(__workspace_base);
    const auto workspace_size = static_cast<std::uint32_t>(ram_end > base ? ram_end - base : 0);
    return boot_sequence(__stream_start, __stream_end,
                         reinterpret_cast<std::uint8_t*>(MARLUNE_KERNEL_LOAD_ADDR), MARLUNE_KERNEL_LOAD_ADDR,
                         MARLUNE_KERNEL_WINDOW, __workspace_base, workspace_size);
}
