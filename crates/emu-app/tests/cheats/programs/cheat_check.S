@ A game that looks for five values in work RAM once a frame and shows which it found in its
@ backdrop: bit n of the blue level (0-31) is set when value n is there, so all five show as full
@ blue and none as black.
    .arm
    .section .text
    .global _start
_start:
    b start
    .fill 0xB2 - 4, 1, 0
    .byte 0x96                   @ the header's fixed byte, which the loader checks
    .fill 0xC0 - 0xB3, 1, 0
start:
    mov r4, #0x04000000
    mov r0, #0                   @ DISPCNT: mode 0 without layers, so the backdrop fills the screen
    strh r0, [r4]
    mov r5, #0x05000000          @ palette entry 0: the backdrop colour
frame:
drawing:
    ldrh r0, [r4, #6]            @ VCOUNT: out of the blanking in progress...
    cmp r0, #160
    bhs drawing
blank:
    ldrh r0, [r4, #6]            @ ...and into the next one
    cmp r0, #160
    blo blank
    mov r6, #0
    ldr r1, =0x0203F2A0
    ldrb r0, [r1]
    cmp r0, #0xFF
    orreq r6, r6, #1
    ldr r1, =0x02000300
    ldrh r0, [r1]
    ldr r2, =0xC0DE
    cmp r0, r2
    orreq r6, r6, #2
    ldr r1, =0x0202FFF0
    ldrb r0, [r1]
    cmp r0, #0x78
    orreq r6, r6, #4
    ldr r1, =0x02000200
    ldrh r0, [r1]
    ldr r2, =0xBEEF
    cmp r0, r2
    orreq r6, r6, #8
    ldr r1, =0x02000204
    ldrb r0, [r1]
    cmp r0, #0x42
    orreq r6, r6, #16
    lsl r0, r6, #10
    strh r0, [r5]
    b frame
    .pool
