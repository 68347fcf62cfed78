@ The T bit set by MSR, with no refill: the ARM words already fetched run as Thumb. What they do
@ then is the processor's own choice (the architecture leaves it unpredictable); here the first is
@ taken as the second half of a Thumb long branch with no offset, to lr. A run through code pages
@ must take the same path as single steps.
        .include "common.inc"
        .arm
        .global _start
        VECTORS
_start:
        adr lr, landed
        msr cpsr_c, #0xF3               @ Supervisor, interrupts off, Thumb
        .word 0xE1A00000                @ mov r0, r0 as ARM
        .word 0xE1A00000
        b unexpected

        .thumb
        .align 2
        .thumb_func
landed:
        bx pc
        nop
        .arm
        PASS
        HELPERS
