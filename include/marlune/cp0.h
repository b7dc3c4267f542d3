/*
 * Coprocessor 0 of the MIPS32 core: the register numbers and the Status and
 * Config fields that the loader and the emulated board use.
 *
 * Plain preprocessor text, like constants.h, so that C++ and the assembler
 * read the same values. A register number is a bare number: the assembler
 * names the register as $MARLUNE_CP0_STATUS, C++ uses the number itself.
 */
#ifndef MARLUNE_CP0_H
#define MARLUNE_CP0_H

/* Register numbers (select 0). */
#define MARLUNE_CP0_COUNT 9
#define MARLUNE_CP0_COMPARE 11
#define MARLUNE_CP0_STATUS 12
#define MARLUNE_CP0_CAUSE 13
#define MARLUNE_CP0_CONFIG 16
#define MARLUNE_CP0_WATCHLO 18
#define MARLUNE_CP0_WATCHHI 19

/* Registers and selects that mtc0 and mfc0 can name. */
#define MARLUNE_CP0_REGISTERS 32
#define MARLUNE_CP0_SELECTS 8

/* Status fields. */
#define MARLUNE_STATUS_CU0 0x10000000 /* coprocessor 0 usable outside kernel mode */
#define MARLUNE_STATUS_KSU 0x00000018 /* mode: 0 kernel, 1 supervisor, 2 user */
#define MARLUNE_STATUS_KSU_USER 0x00000010
#define MARLUNE_STATUS_ERL 0x00000004 /* error level: kernel mode, kuseg unmapped */
#define MARLUNE_STATUS_EXL 0x00000002 /* exception level: kernel mode */
#define MARLUNE_STATUS_IE 0x00000001  /* interrupts enabled */

/* Config fields. */
#define MARLUNE_CONFIG_K0 0x00000007 /* KSEG0 cacheability */
/* K0 value: cacheable, non-coherent, write-back, write-allocate. */
#define MARLUNE_CONFIG_K0_WRITE_BACK 3

#endif
