@ Entry of a test program: the direct boot already set the stacks. main receives the entry SP
@ and CPSR.
    .section .crt0, "ax"
    .arm
    .global _start
_start:
    mov r0, sp
    mrs r1, cpsr
    bl main
1:  b 1b
