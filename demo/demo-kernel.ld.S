/*
 * Link description of the demo kernel, run through the C preprocessor.
 *
 * One loadable section at the kernel load address, entry first. The kernel
 * checksums its own image as loaded, so it may hold no writable data: any
 * .data or .bss fails the link instead of being written at run time.
 */
#include "marlune/constants.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = MARLUNE_KERNEL_LOAD_ADDR;
  .text : {
    __demo_image_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __demo_image_end = .;
  }
  .writable (NOLOAD) : {
    *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
  }

  ASSERT(_start == MARLUNE_KERNEL_LOAD_ADDR, "the entry must be the image's first byte")
  ASSERT(SIZEOF(.writable) == 0, "the demo kernel must not hold writable data")

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*)
    *(.gnu.attributes) *(.eh_frame*) *(.mdebug*)
  }
}
