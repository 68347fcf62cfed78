; Processor rules around interrupts, reported byte by byte on the serial port:
; F0 (POP AF), 00 (HALT without IME waits), 02 (EI; HALT re-runs the HALT),
; 00 (DI right after EI), 00 01 (EI acts after one instruction), EE (push into IE), 55 (end).
; Then an undefined opcode hangs the processor.

        .area ROM (ABS)

        counter = 0xC000

        .org 0x0000
        ld a, #0xEE             ; reached when the dispatch finds nothing pending
        jp reached_zero

        .org 0x0040
        reti

        .org 0x0050
        jp timer_isr

        .include "cart.inc"

        .org 0x0150
start:
        di
        ld sp, #0xDFFF
        xor a
        ld (counter), a

        ; POP AF keeps only the high nibble of F
        ld bc, #0x12FF
        push bc
        pop af
        push af
        pop bc
        ld a, c
        call send

        ; HALT with IME off and nothing pending waits, then goes on without a dispatch
        xor a
        ldh (0x0F), a
        ld a, #0x04
        ldh (0xFF), a           ; IE: timer
        xor a
        ldh (0x06), a           ; TMA 0
        ld a, #0xF0
        ldh (0x05), a           ; TIMA near overflow
        ld a, #0x05
        ldh (0x07), a           ; timer on, every 16 cycles
        halt
        nop
        ld a, (counter)
        call send

        ; EI then HALT with the timer already pending: the dispatch returns to the HALT
        xor a
        ldh (0x05), a           ; the next overflow a whole period away
        ei
        halt
        nop
        di
        ld a, (counter)
        call send

        ; DI right after EI cancels it
        xor a
        ld (counter), a
        ld a, #0x04
        ldh (0x0F), a
        ei
        di
        nop
        nop
        ld a, (counter)
        call send

        ; EI takes effect after the following instruction
        ld a, #0x04
        ldh (0x0F), a
        ei
        ld a, (counter)
        ld b, a
        di
        ld a, b
        call send
        ld a, (counter)
        call send

        ; A dispatch whose first push lands on IE (SP = 0) and clears the request jumps to 0
        xor a
        ldh (0x07), a           ; timer off
        ld a, #0x04
        ldh (0xFF), a
        ldh (0x0F), a
        ld sp, #0x0000
        ei
        nop
        nop
        ld a, #0x77             ; not reached
        jp reached_zero

reached_zero:
        di
        ld sp, #0xDFFF
        call send
        ld a, #0x55
        call send
        .db 0xD3                ; undefined: the processor hangs here
        jr .

timer_isr:
        push af
        ld a, (counter)
        inc a
        ld (counter), a
        pop af
        reti

        .include "send.inc"
