/*
 * Build-time constants of the Marlune kernel loader and its platform: the
 * address windows, the memory map, the caches, the UART and the kernel
 * stream's format. The image builder's defaults and ranges live with it in
 * tools/mkimage/mkimage.h, the demo kernel's values in demo/demo_constants.h.
 *
 * The header is plain preprocessor text so that C++, the assembler and the
 * linker script (run through the C preprocessor) all read the same values.
 */
#ifndef MARLUNE_CONSTANTS_H
#define MARLUNE_CONSTANTS_H

/* Processor address windows (MIPS32): KSEG0 is cached, KSEG1 uncached. */
#define MARLUNE_KSEG0_BASE 0x80000000
#define MARLUNE_KSEG1_BASE 0xA0000000

/* Where the boot firmware loads the image and where the kernel is decoded and entered. */
#define MARLUNE_KERNEL_LOAD_ADDR 0x80060000
/* Where the loader is linked and runs after relocating itself. */
#define MARLUNE_LINK_BASE 0x81800000
/* Room for the decoded kernel: from the load address up to the link base. */
#define MARLUNE_KERNEL_WINDOW (MARLUNE_LINK_BASE - MARLUNE_KERNEL_LOAD_ADDR)

/* Cache line size of both primary caches, in bytes. */
#define MARLUNE_CACHE_LINE 32
/* MIPS32 cache operation codes used by the loader. */
#define MARLUNE_CACHE_HIT_WB_INV_D 0x15
#define MARLUNE_CACHE_HIT_INV_I 0x10

/* Loader memory map above the image. */
#define MARLUNE_BSS_WORDS 8
#define MARLUNE_BSS_SIZE (4 * MARLUNE_BSS_WORDS)
#define MARLUNE_BSS_ALIGN 32
#define MARLUNE_STACK_SIZE 8192
/* The o32 argument save area at the top of the stack, above the first stack pointer. */
#define MARLUNE_ARG_SAVE_AREA 16
/* Alignment of the zero word, the message strings and the kernel stream. */
#define MARLUNE_RODATA_ALIGN 4

/* BSS word indices. */
#define MARLUNE_BSS_STREAM_REMAINING 0
#define MARLUNE_BSS_STREAM_READ_PTR 1
#define MARLUNE_BSS_LC 2
#define MARLUNE_BSS_LP 3
#define MARLUNE_BSS_PB 4
#define MARLUNE_BSS_PROBS 5
#define MARLUNE_BSS_KERNEL_SIZE 6
#define MARLUNE_BSS_KERNEL_LOAD_ADDR 7

/* SoC UART: ns16550-compatible, 32-bit registers at a 4-byte stride. */
#define MARLUNE_UART_PHYS 0x18020000
#define MARLUNE_UART_BASE (MARLUNE_KSEG1_BASE + MARLUNE_UART_PHYS)
#define MARLUNE_UART_THR 0x00
#define MARLUNE_UART_LSR 0x14
#define MARLUNE_UART_LSR_THRE 0x20

/* Console print engine: longest literal run or conversion result, in bytes. */
#define MARLUNE_PRINT_LIMIT 256

/* Kernel stream (LZMA-alone): header layout and limits. */
#define MARLUNE_STREAM_HEADER_SIZE 13
#define MARLUNE_LZMA_PROPS_LIMIT 225 /* 9 * 5 * 5: first invalid properties byte */
/* Properties byte = (pb * 5 + lp) * 9 + lc: the steps of pb and of lp. */
#define MARLUNE_LZMA_PB_STEP 45
#define MARLUNE_LZMA_LP_STEP 9
/* Properties block: the properties byte and the 4-byte dictionary size. */
#define MARLUNE_LZMA_PROPS_SIZE 5
#define MARLUNE_LZMA_BASE_CELLS 1846
#define MARLUNE_LZMA_LITERAL_CELLS 768
#define MARLUNE_LZMA_CELL_INIT 1024
/* Each 32-bit half of the size field of an LZMA-alone header that records
   no size: all eight bytes 0xFF. */
#define MARLUNE_LZMA_SIZE_UNKNOWN 0xFFFFFFFF

#endif
