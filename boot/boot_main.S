/*
 * boot_main: the loader's main routine, entered by a plain jump from startup
 * with sp at the first stack pointer and the boot firmware's argument words
 * in a0 to a3.
 *
 * It keeps a0 to a3, s0 to s7, fp and ra in its own frame, runs the boot
 * sequence (which halts or returns the kernel entry address) and enters the
 * kernel through t9 without linking, with those registers reloaded and sp
 * back at its entry value. The frame lies below sp: the 16-byte argument
 * area above the first stack pointer is never written. Nothing here touches
 * gp, k0 or k1.
 */
/* Frame: the argument area of the routine it calls, then the saved registers. */
#define ARGS_AREA   16
#define SAVE(n)     (ARGS_AREA + 4 * (n))
#define FRAME_SIZE  SAVE(14)    /* 72: a multiple of 8, as o32 wants */

        .set    noreorder
        .set    noat

        .section .text.boot_main, "ax", @progbits
        .globl  boot_main
        .type   boot_main, @function
        .ent    boot_main
boot_main:
        addiu   $sp, $sp, -FRAME_SIZE
        sw      $a0, SAVE(0)($sp)
        sw      $a1, SAVE(1)($sp)
        sw      $a2, SAVE(2)($sp)
        sw      $a3, SAVE(3)($sp)
        sw      $s0, SAVE(4)($sp)
        sw      $s1, SAVE(5)($sp)
        sw      $s2, SAVE(6)($sp)
        sw      $s3, SAVE(7)($sp)
        sw      $s4, SAVE(8)($sp)
        sw      $s5, SAVE(9)($sp)
        sw      $s6, SAVE(10)($sp)
        sw      $s7, SAVE(11)($sp)
        sw      $fp, SAVE(12)($sp)
        sw      $ra, SAVE(13)($sp)

        jal     boot_main_body
        nop

        /* Hand-off. */
        move    $t9, $v0
        lw      $a0, SAVE(0)($sp)
        lw      $a1, SAVE(1)($sp)
        lw      $a2, SAVE(2)($sp)
        lw      $a3, SAVE(3)($sp)
        lw      $s0, SAVE(4)($sp)
        lw      $s1, SAVE(5)($sp)
        lw      $s2, SAVE(6)($sp)
        lw      $s3, SAVE(7)($sp)
        lw      $s4, SAVE(8)($sp)
        lw      $s5, SAVE(9)($sp)
        lw      $s6, SAVE(10)($sp)
        lw      $s7, SAVE(11)($sp)
        lw      $fp, SAVE(12)($sp)
        lw      $ra, SAVE(13)($sp)
        jr      $t9
        addiu   $sp, $sp, FRAME_SIZE
        .end    boot_main
        .size   boot_main, . - boot_main
