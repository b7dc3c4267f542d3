/*
 * Entry routine of the loader image.
 *
 * The boot firmware enters here, at the image's first byte, wherever it put
 * the image. The routine sets the processor up, moves the image to the link
 * base unless it already runs there, makes the copy visible to instruction
 * fetch, clears the BSS, sets the first stack pointer and jumps to boot_main
 * in the copy. It uses no stack and only t0 to t3, ra and sp; a0 to a3 pass
 * through untouched. Until the final jump it runs at its run address, so it
 * uses relative branches only and absolute addresses only as constants.
 */
#include "marlune/constants.h"

#define CP0_COUNT    $9
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_CONFIG   $16
#define CP0_WATCHLO  $18
#define CP0_WATCHHI  $19

/* Status: set CU0, then clear KSU, ERL, EXL and IE with the xor. */
#define STATUS_SET   0x1000001F
#define STATUS_FLIP  0x1F
/* Config K0 = 3: KSEG0 cacheable, non-coherent, write-back, write-allocate. */
#define CONFIG_K0_MASK   0xFFFFFFF8
#define CONFIG_K0_CACHED 3

        .set    noreorder
        .set    noat

        .section .text.entry, "ax", @progbits
        .globl  startup
        .type   startup, @function
        .ent    startup
startup:
        /* Processor set-up. */
        mtc0    $zero, CP0_WATCHLO
        mtc0    $zero, CP0_WATCHHI
        mtc0    $zero, CP0_CAUSE
        mfc0    $t0, CP0_STATUS
        li      $t1, STATUS_SET
        or      $t0, $t0, $t1
        xori    $t0, $t0, STATUS_FLIP
        mtc0    $t0, CP0_STATUS
        ehb
        mfc0    $t0, CP0_CONFIG
        li      $t1, CONFIG_K0_MASK
        and     $t0, $t0, $t1
        ori     $t0, $t0, CONFIG_K0_CACHED
        mtc0    $t0, CP0_CONFIG
        nop
        mtc0    $zero, CP0_COUNT
        mtc0    $zero, CP0_COMPARE
        ehb

        /* Relocation test: compare the probe's run address with its link address. */
        la      $t0, probe
        bal     probe
        nop
probe:
        subu    $t1, $ra, $t0
        beqz    $t1, clear_bss
        nop

        /* Copy the image, word by word in ascending order, up to the BSS start. */
        li      $t2, MARLUNE_LINK_BASE
        addu    $t0, $t2, $t1
        la      $t3, __bss_start
copy_word:
        lw      $t1, 0($t0)
        addiu   $t0, $t0, 4
        addiu   $t2, $t2, 4
        bne     $t2, $t3, copy_word
        sw      $t1, -4($t2)

        /* Write back and invalidate each cache line of the copy, then sync. */
        li      $t0, MARLUNE_LINK_BASE
        la      $t1, __bss_start
        beq     $t0, $t1, copy_synced
        nop
flush_line:
        cache   MARLUNE_CACHE_HIT_WB_INV_D, 0($t0)
        addiu   $t0, $t0, MARLUNE_CACHE_LINE
        bne     $t0, $t1, flush_line
        cache   MARLUNE_CACHE_HIT_INV_I, -MARLUNE_CACHE_LINE($t0)
copy_synced:
        sync

clear_bss:
        la      $t0, __bss_start
        la      $t1, __bss_end
        beq     $t0, $t1, bss_clear
        nop
clear_word:
        addiu   $t0, $t0, 4
        bne     $t0, $t1, clear_word
        sw      $zero, -4($t0)
bss_clear:

        la      $sp, __first_sp
        la      $t0, boot_main
        jr      $t0
        nop
        .end    startup
        .size   startup, . - startup
