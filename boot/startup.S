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
#include "marlune/cp0.h"

        .set    noreorder
        .set    noat

        .section .text.entry, "ax", @progbits
        .globl  startup
        .type   startup, @function
        .ent    startup
startup:
        /* Processor set-up. */
        mtc0    $zero, $MARLUNE_CP0_WATCHLO
        mtc0    $zero, $MARLUNE_CP0_WATCHHI
        mtc0    $zero, $MARLUNE_CP0_CAUSE
        /* Status: set CU0, KSU, ERL, EXL and IE, then flip all but CU0 back to
           clear: kernel mode, no error or exception level, interrupts off. */
        mfc0    $t0, $MARLUNE_CP0_STATUS
        li      $t1, MARLUNE_STATUS_CU0 | MARLUNE_STATUS_KSU | MARLUNE_STATUS_ERL | MARLUNE_STATUS_EXL | MARLUNE_STATUS_IE
        or      $t0, $t0, $t1
        xori    $t0, $t0, MARLUNE_STATUS_KSU | MARLUNE_STATUS_ERL | MARLUNE_STATUS_EXL | MARLUNE_STATUS_IE
        mtc0    $t0, $MARLUNE_CP0_STATUS
        ehb
        /* Config: KSEG0 cacheable write-back. */
        mfc0    $t0, $MARLUNE_CP0_CONFIG
        li      $t1, ~MARLUNE_CONFIG_K0
        and     $t0, $t0, $t1
        ori     $t0, $t0, MARLUNE_CONFIG_K0_WRITE_BACK
        mtc0    $t0, $MARLUNE_CP0_CONFIG
        /* The instruction after a K0 change may still be fetched under the old cacheability: keep that slot a nop. */
        nop
        mtc0    $zero, $MARLUNE_CP0_COUNT
        mtc0    $zero, $MARLUNE_CP0_COMPARE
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
        /* The loop tests at its end, so it would treat one line of an empty range. */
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
