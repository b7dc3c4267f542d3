// The demo kernel: names itself with the four argument words it was entered
// with, prints the checksum of its own image and halts.
//
// It writes nothing into its own image (the link refuses writable data), so
// the checksum covers exactly the bytes that were loaded.
#include <cstdint>

#include "console/console.h"
#include "demo/image_checksum.h"
#include "hal/hal.h"

extern "C" {

// Header word at MARLUNE_DEMO_LENGTH_OFFSET: the image's length in bytes.
extern const std::uint32_t demo_image_length;
// The image's first byte, the entry point (link symbol).
extern const std::uint8_t __demo_image_start[];

[[noreturn]] void demo_main(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3)
{
    console_printf("Marlune demo kernel: a0=%08x a1=%08x a2=%08x a3=%08x\n", a0, a1, a2, a3);
    const std::uint32_t length = demo_image_length;
    console_printf("Demo kernel image checksum %08x over %u bytes\n",
                   demo_image_checksum(__demo_image_start, length), length);
    hal_halt();
}

} // extern "C"
