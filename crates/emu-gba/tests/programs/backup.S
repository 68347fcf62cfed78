@ The Flash chip's command protocol as a game drives it: identification, programming and
@ sector erase. Results at 0x03000000.
#include "header.inc"
    ldr r10, =0x03000000
    ldr r4, =0x0E005555
    ldr r5, =0x0E002AAA
    mov r6, #0xAA
    mov r7, #0x55

    @ Identification mode.
    strb r6, [r4]
    strb r7, [r5]
    mov r0, #0x90
    strb r0, [r4]
    mov r8, #0x0E000000
    ldrb r0, [r8]
    strb r0, [r10, #0]
    ldrb r0, [r8, #1]
    strb r0, [r10, #1]
    strb r6, [r4]
    strb r7, [r5]
    mov r0, #0xF0
    strb r0, [r4]

    @ Program 0x12 at 0x0E001234.
    strb r6, [r4]
    strb r7, [r5]
    mov r0, #0xA0
    strb r0, [r4]
    ldr r1, =0x0E001234
    mov r0, #0x12
    strb r0, [r1]
    ldrb r0, [r1]
    strb r0, [r10, #2]

    @ Erase the sector 0x1000..0x1FFF.
    strb r6, [r4]
    strb r7, [r5]
    mov r0, #0x80
    strb r0, [r4]
    strb r6, [r4]
    strb r7, [r5]
    mov r0, #0x30
    ldr r1, =0x0E001000
    strb r0, [r1]
    ldr r1, =0x0E001234
    ldrb r0, [r1]
    strb r0, [r10, #3]
    mov r0, #1
    str r0, [r10, #60]
done:
    b done
    .align 2
    .ascii "FLASH1M_V103"
    .align 2
    .ltorg
