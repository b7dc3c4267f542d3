/* Runs `patched`, rewrites its second instruction through the window at
   a0 + patched (a0 = 0: KSEG0, 0x20000000: KSEG1), and runs it again:
   s0 and s1 receive the results of the two runs (1, then 2). */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        bal     patched
        nop
        move    $s0, $v0
        la      $t0, patched
        addu    $t0, $t0, $a0
        la      $t2, replacement
        lw      $t1, 0($t2)
        sw      $t1, 4($t0)
        bal     patched
        nop
        move    $s1, $v0
        b       .
        nop

patched:
        jr      $ra
        addiu   $v0, $zero, 1

replacement:
        addiu   $v0, $zero, 2
