@ A game that looks for five values in work RAM once a frame and shows which it found in its
@ backdrop: bit n of the blue level (0-31) is set when value n is there. The red level is full once
@ it has looked.

@ Sets \bit in r6 when the byte or halfword at \address (read with \load) equals \value.
    .macro found load, address, value, bit
    ldr r1, =\address
    \load r0, [r1]
    ldr r2, =\value
    cmp r0, r2
    orreq r6, r6, #\bit
    .endm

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
    found ldrb, 0x0203F2A0, 0xFF, 1
    found ldrh, 0x02000300, 0xC0DE, 2
    found ldrb, 0x0202FFF0, 0x78, 4
    found ldrh, 0x02000200, 0xBEEF, 8
    found ldrb, 0x02000204, 0x42, 16
    lsl r0, r6, #10
    orr r0, r0, #0x1F
    strh r0, [r5]
    b frame
    .pool
