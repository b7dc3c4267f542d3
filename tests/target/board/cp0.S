/* Reads Status and Config at its first two instructions and stores them,
   with at, at `seen`. */
#include "marlune/cp0.h"

        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        mfc0    $t0, $MARLUNE_CP0_STATUS
        mfc0    $t1, $MARLUNE_CP0_CONFIG
        la      $t2, seen
        sw      $t0, 0($t2)
        sw      $t1, 4($t2)
        sw      $at, 8($t2)
        b       .
        nop

        .bss
        .balign 4
        .globl  seen
seen:
        .space  12
