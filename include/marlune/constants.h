/*
 * Build-time constants of the Marlune kernel loader and its platform.
 *
 * This is the one place where they are defined. The header is plain
 * preprocessor text so that C++, the assembler and the linker script
 * (run through the C preprocessor) all read the same values.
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

/* Image builder defaults. */
#define MARLUNE_DEFAULT_LC 1
#define MARLUNE_DEFAULT_LP 2
#define MARLUNE_DEFAULT_PB 2
#define MARLUNE_DEFAULT_DICT_SIZE 0x00800000 /* 8 MiB */
#define MARLUNE_DEFAULT_RAM_SIZE 0x02000000  /* 32 MiB of board RAM */

/* Ranges the image builder accepts: those of the properties byte, the
   encoder's dictionary, and RAM as reached through KSEG0 (512 MiB). */
#define MARLUNE_LZMA_LC_MAX 8
#define MARLUNE_LZMA_LP_MAX 4
#define MARLUNE_LZMA_PB_MAX 4
#define MARLUNE_LZMA_DICT_MIN 0x00001000 /* 4 KiB */
#define MARLUNE_LZMA_DICT_MAX 0x40000000 /* 1 GiB */
#define MARLUNE_KSEG0_SIZE 0x20000000

/* Boot image file: file offset and alignment of the loadable segment. */
#define MARLUNE_IMAGE_SEGMENT_OFFSET 0x1000

/* Demo kernel: a stand-in payload entered at the kernel load address. */
/* Offset of its 32-bit big-endian image-length word, after a branch over the header. */
#define MARLUNE_DEMO_LENGTH_OFFSET 8
/* Its stack grows down from the top of the kernel window, clear of its own
   image (also when padded) and of the loader's copy at the link base. */
#define MARLUNE_DEMO_STACK_TOP MARLUNE_LINK_BASE
/* Size of the padded reference kernel, the benchmarks' payload. */
#define MARLUNE_REFERENCE_KERNEL_SIZE 15882173
/* 32-bit FNV-1a, the demo kernel's image checksum. */
#define MARLUNE_FNV1A_OFFSET_BASIS 0x811C9DC5
#define MARLUNE_FNV1A_PRIME 0x01000193

#endif
