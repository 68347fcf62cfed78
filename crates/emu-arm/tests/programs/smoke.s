        .include "common.inc"
        .arm
        .global _start
        VECTORS
_start:
        mov r0, #5
        add r0, r0, #3
        CHECK r0, 8
        PASS
        HELPERS
