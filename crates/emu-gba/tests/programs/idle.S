@ Waits in branches to themselves while interrupts arrive: VBlank, HBlank and timer 0.
@ The handler counts each interrupt at 0x03000000 and, after 400 of them, moves the wait
@ from ARM code in ROM to Thumb code in ROM, then to ARM code in work RAM.
#include "header.inc"
    mov r4, #0x04000000
    ldr r0, =0x4317              @ WAITCNT: 3,1 waits and the prefetch buffer
    add r1, r4, #0x200
    strh r0, [r1, #4]
    ldr r0, =handler
    ldr r1, =0x03007FFC
    str r0, [r1]
    mov r0, #0x18                @ VBlank and HBlank interrupts
    strh r0, [r4, #4]
    ldr r0, =0x00C1FF00          @ timer 0: prescaler 64, interrupt, enabled
    str r0, [r4, #0x100]
    ldr r0, =0x0B                @ IE: VBlank, HBlank, timer 0
    add r1, r4, #0x200
    strh r0, [r1]
    mov r0, #1
    strh r0, [r1, #8]            @ IME
    ldr r0, =wram_wait
    ldr r1, =0x02000000
    ldr r2, [r0]
    str r2, [r1]
arm_wait:
    b arm_wait
    .thumb
thumb_wait:
    b thumb_wait
    .align 2
    .arm
wram_wait:
    b wram_wait

handler:
    mov r0, #0x04000000
    add r0, r0, #0x200
    ldrh r1, [r0, #2]
    strh r1, [r0, #2]            @ acknowledge
    ldr r2, =0x03000000
    ldr r3, [r2]
    add r3, r3, #1
    str r3, [r2]
    cmp r3, #400
    beq to_thumb
    cmp r3, #800
    beq to_wram
    bx lr
@ The BIOS stub saved R0-R3, R12 and LR on the IRQ stack and returns through SPSR and that LR.
to_thumb:
    mrs r1, spsr
    orr r1, r1, #0x20
    msr spsr_c, r1
    ldr r1, =thumb_wait + 4
    str r1, [sp, #20]
    bx lr
to_wram:
    mrs r1, spsr
    bic r1, r1, #0x20
    msr spsr_c, r1
    ldr r1, =0x02000000 + 4
    str r1, [sp, #20]
    bx lr
    .ltorg
