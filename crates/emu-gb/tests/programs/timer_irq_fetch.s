; The timer interrupt against a run of one-M-cycle instructions. TIMA (0xFF) wraps in the M-cycle of
; XOR A and reloads, requesting the interrupt, in the M-cycle that fetches the first INC A: the
; dispatch takes over that fetch, so the handler sees A = 0. Then a request written to IF as EI
; takes effect: the dispatch follows the write at once (A = 4). Each A is sent on the serial port,
; then 55.

        .area ROM (ABS)

        seen = 0xC000

        .org 0x0050
        ld (seen), a
        pop hl                  ; drop the return address: the run of INC A is not resumed
        jp after_irq

        .include "cart.inc"

        .org 0x0150
start:
        di
        ld sp, #0xDFFE
        ld a, #0x04
        ldh (0xFF), a           ; IE: timer
        xor a
        ldh (0x07), a           ; timer off
        ldh (0x06), a           ; TMA 0
        ldh (0x0F), a
        ld de, #0x0000          ; D: case number
        ldh (0x04), a           ; DIV reset: the counter is 0 after this write
        ld a, #0x05
        ldh (0x07), a           ; timer on, counter bit 3 (counter 20)
        ei                      ; (24)
        ld a, #0xFF             ; (32)
        ldh (0x05), a           ; TIMA 0xFF (44)
        xor a                   ; (48) TIMA wraps to 0
        inc a                   ; (52) reload and request: this fetch is taken over
        inc a
        inc a
        inc a
        ld a, #0xEE             ; not reached
        jr after_irq

second_case:
        xor a
        ldh (0x07), a           ; timer off
        inc d
        ld a, #0x04
        ei
        ldh (0x0F), a           ; requested as EI takes effect
        xor a
        inc a
        inc a
        inc a
        inc a
        ld a, #0xEE             ; not reached
        jr after_irq

after_irq:
        di
        ld a, (seen)
        call send
        ld a, d
        or a, a
        jr z, second_case
        ld a, #0x55
        call send
done:
        jr done

        .include "send.inc"
