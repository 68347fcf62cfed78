; Palette bands from the LY=LYC interrupt: the handler sets BGP for the band of eight lines that
; starts at LYC, its write landing at dot 80 of the band's first line (where mode 3 begins), then
; moves LYC on by eight. Every line of the screen shows one solid tile colour, so the picture is
; white and black bands of exactly eight lines when the write counts for the whole line.

        .area ROM (ABS)

        next_bgp = 0xFF80

        .org 0x0048
        ldh a, (next_bgp)       ; 3 M-cycles from dot 24
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        ldh (0x47), a           ; BGP, written at the end of dot 80
        ldh a, (0x45)
        add a, #8
        cp a, #144
        jr c, 1$
        xor a
1$:
        ldh (0x45), a           ; the next band's first line
        and a, #8
        ld a, #0x00
        jr z, 2$
        ld a, #0xFF
2$:
        ldh (next_bgp), a
        reti

        .include "cart.inc"

        .org 0x0150
start:
        di
        ld sp, #0xDFFF
        call lcd_off

        ld hl, #0x8000          ; tile 0: every pixel colour 3
        ld b, #16
        ld a, #0xFF
fill_tile:
        ld (hl+), a
        dec b
        jr nz, fill_tile
        ld hl, #0x9800          ; the whole map shows tile 0
        ld bc, #0x0400
fill_map:
        xor a
        ld (hl+), a
        dec bc
        ld a, b
        or a, c
        jr nz, fill_map

        xor a
        ldh (0x42), a           ; SCY
        ldh (0x43), a           ; SCX
        ldh (0x45), a           ; LYC 0
        ldh (next_bgp), a       ; band 0 white
        ld a, #0xFF
        ldh (0x47), a
        ld a, #0x40
        ldh (0x41), a           ; STAT: LY=LYC interrupt
        ld a, #0x02
        ldh (0xFF), a           ; IE: STAT
        xor a
        ldh (0x0F), a
        ld a, #0x91
        ldh (0x40), a           ; LCD on, background on
        ei
idle:
        halt
        nop
        jr idle

        .include "lcd_off.inc"
