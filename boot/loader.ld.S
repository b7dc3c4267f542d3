/*
 * Link description of the loader image, run through the C preprocessor.
 *
 * The image is linked at the link base: the entry routine first, then the
 * rest of the code with the LZMA decoder last, the zero word, the message
 * strings and, as the image's last bytes, the kernel stream. The BSS, the
 * stack and the decoder workspace follow the image end and take no room in
 * the image.
 *
 * The link command defines __ram_end, the end of the RAM that the image is
 * built for (--defsym=__ram_end=...): the loader bounds the workspace by it.
 */
#include "marlune/constants.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)
EXTERN(startup)

SECTIONS
{
  . = MARLUNE_LINK_BASE;

  .image : {
    __image_start = .;
    KEEP(*(.text.entry))
    *(EXCLUDE_FILE(*LzmaDec.c.o*) .text EXCLUDE_FILE(*LzmaDec.c.o*) .text.*)
    __decoder_start = .;
    *(.text .text.*)
    . = ALIGN(MARLUNE_RODATA_ALIGN);
    KEEP(*(.rodata.zero_word))
    *(.rodata .rodata.*)
    . = ALIGN(MARLUNE_RODATA_ALIGN);
    __stream_start = .;
    KEEP(*(.kernel_stream))
    __stream_end = .;
  }
  __image_end = .;

  .bss (NOLOAD) : ALIGN(MARLUNE_BSS_ALIGN) {
    __bss_start = .;
    KEEP(*(.bss.boot_words))
    *(.bss .bss.* .sbss .sbss.* COMMON)
  }
  __bss_end = __bss_start + MARLUNE_BSS_SIZE;
  __stack_top = __bss_end + MARLUNE_STACK_SIZE;
  __first_sp = __stack_top - MARLUNE_ARG_SAVE_AREA;
  __workspace_base = __stack_top;

  ASSERT(__image_start == MARLUNE_LINK_BASE, "startup must be the image's first byte")
  ASSERT(__bss_start == ALIGN(__image_end, MARLUNE_BSS_ALIGN), "the BSS starts at the aligned image end")
  ASSERT(SIZEOF(.bss) == MARLUNE_BSS_SIZE, "the loader's BSS is exactly its eight words")

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*)
    *(.gnu.attributes) *(.eh_frame*) *(.mdebug*)
  }
}
