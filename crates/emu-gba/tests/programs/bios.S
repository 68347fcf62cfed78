@ Software interrupts through the high-level BIOS, and interrupts through the stub's handler.
@ Results go to 0x03000000 onwards; the test reads them.
#include "header.inc"
    ldr r10, =0x03000000

    @ Divide 7 / -2: R0 -3, R1 1, R3 3.
    mov r0, #7
    mvn r1, #1
    swi 0x060000
    str r0, [r10, #0]
    str r1, [r10, #4]
    str r3, [r10, #8]

    @ Square root of 1,000,000.
    ldr r0, =1000000
    swi 0x080000
    str r0, [r10, #12]

    @ BIOS checksum.
    swi 0x0D0000
    str r0, [r10, #16]

    @ Fast copy of 9 words copies 16 (the count rounds up to 8).
    ldr r0, =pattern
    ldr r1, =0x03000100
    mov r2, #9
    swi 0x0C0000

    @ LZ77 of literal bytes into work RAM.
    ldr r0, =lz
    ldr r1, =0x02000000
    swi 0x110000

    @ Huffman: two 8-bit leaves, eight symbols (both output words are written).
    ldr r0, =huff
    ldr r1, =0x02000010
    swi 0x130000

    @ Division by zero: R0 -1 for a negative dividend, R1 the dividend.
    mvn r0, #4
    mov r1, #0
    swi 0x060000
    str r0, [r10, #20]
    str r1, [r10, #24]

    @ VBlank interrupt wait, three times, through the stub's IRQ handler.
    ldr r0, =0x03007FFC
    ldr r1, =irq
    str r1, [r0]
    mov r4, #0x04000000
    mov r0, #8
    strh r0, [r4, #4]           @ DISPSTAT: VBlank IRQ
    add r5, r4, #0x200
    mov r0, #1
    strh r0, [r5]               @ IE: VBlank
    strh r0, [r5, #8]           @ IME
    mov r6, #0
wait:
    swi 0x050000
    ldrh r0, [r4, #6]           @ VCOUNT right after waking
    add r1, r10, #0x40
    strb r0, [r1, r6]
    add r6, r6, #1
    cmp r6, #3
    bne wait
    ldr r0, =0x03000080
    ldr r1, [r0]
    str r1, [r10, #28]          @ interrupts handled
    @ Unknown SWI numbers return without touching registers.
    mov r0, #0x55
    swi 0x2A0000
    str r0, [r10, #32]
    mov r0, #1
    str r0, [r10, #60]          @ done
done:
    b done

irq:
    mov r0, #0x04000000
    add r0, r0, #0x200
    ldrh r1, [r0, #2]
    strh r1, [r0, #2]           @ acknowledge IF
    ldr r2, =0x03007FF8
    ldrh r3, [r2]
    orr r3, r3, r1
    strh r3, [r2]
    ldr r2, =0x03000080
    ldr r3, [r2]
    add r3, r3, #1
    str r3, [r2]
    bx lr

    .align 2
pattern:
    .word 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18
lz:
    .word (8 << 8) | 0x10
    .byte 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48
    .align 2
huff:
    .word (8 << 8) | 0x28
    .byte 0x01, 0xC0, 0x41, 0x42
    .word 0x51000000
    .word 0
    .align 2
    .ltorg
