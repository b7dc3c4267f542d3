/* Calls `routine` ten times, then halts. Translation blocks:
   [li, bal, nop] once; [jr, addiu] ten times; [addiu, bnez, nop] ten times;
   [bal, nop] nine times; then the halt loop [b, nop]. */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        li      $t0, 10
again:
        bal     routine
        nop
        addiu   $t0, $t0, -1
        bnez    $t0, again
        nop
        .globl  halt
halt:
        b       halt
        nop

        .globl  routine
routine:
        jr      $ra
        addiu   $v0, $v0, 1
        .globl  routine_end
routine_end:
