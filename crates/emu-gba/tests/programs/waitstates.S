@ Timed loops in Game Pak ROM under different WAITCNT settings, measured with timer 0.
@ Cycle counts go to 0x03000000 (one word per setting).
#include "header.inc"
    ldr r10, =0x03000000
    mov r4, #0x04000000
    adr r9, settings
    mov r8, #0
next:
    ldr r0, [r9, r8, lsl #2]
    add r1, r4, #0x200
    strh r0, [r1, #4]            @ WAITCNT
    mov r0, #0
    str r0, [r4, #0x100]         @ timer 0 off
    mov r0, #0x800000
    str r0, [r4, #0x100]         @ timer 0 on, prescaler 1, from 0
    mov r2, #32
loop:
    subs r2, r2, #1
    bne loop
    add r5, r4, #0x100
    ldrh r0, [r5]
    str r0, [r10, r8, lsl #2]
    add r8, r8, #1
    cmp r8, #4
    bne next
    mov r0, #1
    str r0, [r10, #60]
done:
    b done
    .align 2
settings:
    .word 0x0000                 @ 4,2 waits, no prefetch
    .word 0x0014                 @ 3,1 waits, no prefetch
    .word 0x4014                 @ 3,1 waits, prefetch
    .word 0x4000                 @ 4,2 waits, prefetch
    .ltorg
