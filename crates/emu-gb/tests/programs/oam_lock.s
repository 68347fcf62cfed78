; OAM reads at every M-cycle from mode 2 of line 0x30 to mode 2 of line 0x31. Two objects sit on
; line 0x30 (entries 0 and 1, X 29 and 33), so OAM byte 0 reads 0x40 wherever the processor may
; read OAM. Each frame, the LY=LYC interrupt wakes the processor at the start of line 0x30 and the
; handler runs k NOPs before reading 0xFE00; read k goes to 0xC000 + k. The first pass runs with
; objects off (0xC000), the second with objects on (0xC100); then 55 is sent.

        .area ROM (ABS)

        line = 0x30
        reads = 112

        .org 0x0048
        jp (hl)

        .include "cart.inc"

        .org 0x0150
start:
        di
        ld sp, #0xDFFF
        call lcd_off            ; OAM is free

        ld hl, #0xFE00
        ld b, #160
clear_oam:
        xor a
        ld (hl+), a
        dec b
        jr nz, clear_oam
        ld hl, #0xFE00
        ld (hl), #line + 16     ; entry 0
        inc hl
        ld (hl), #29
        ld hl, #0xFE04
        ld (hl), #line + 16     ; entry 1
        inc hl
        ld (hl), #33

        ld a, #line
        ldh (0x45), a           ; LYC
        ld a, #0x40
        ldh (0x41), a           ; STAT: LY=LYC interrupt
        ld a, #0x02
        ldh (0xFF), a           ; IE: STAT

        ld de, #0xC000
        ld a, #0x91             ; objects off
        call pass
        ld de, #0xC100
        ld a, #0x93             ; objects on
        call pass

        ld a, #0x55
        call send
done:
        halt
        jr done

; One pass: LCDC = A, then the reads k = 0 .. reads - 1 into DE onwards.
pass:
        ldh (0x40), a
        ld c, #0
1$:
        ld hl, #read            ; HL = read - k
        ld a, l
        sub a, c
        ld l, a
        ld a, h
        sbc a, #0
        ld h, a
        xor a
        ldh (0x0F), a
        ei
        halt                    ; woken at the start of the line; the handler returns here
        inc c
        ld a, c
        cp a, #reads
        jr nz, 1$
        jp lcd_off              ; off until the next pass

sled:
        .rept reads
        nop
        .endm
read:
        ld a, (0xFE00)
        ld (de), a
        inc de
        ret                     ; IME stays off

        .include "send.inc"
        .include "lcd_off.inc"
