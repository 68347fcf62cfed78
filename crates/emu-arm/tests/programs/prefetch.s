@ Stores over the instructions just ahead of the one storing, in loops that cross a page edge,
@ in both states: the next two (already fetched) run as they were, the third runs as stored.
        .include "common.inc"
        .equ DATA, 0x00100000
        .arm
        .global _start
        VECTORS
_start:
        ldr sp, =DATA + 0x1000
        mov r0, #0
        mov r1, #0
        mov r2, #0
        mov r3, #0
        mov r8, #0
        mov r12, #3
        ldr r5, =0xE2811001             @ add r1, r1, #1
        ldr r4, =a_next
        ldr r6, =a_second
        ldr r7, =a_third
        ldr r9, [r4]
        ldr r10, [r6]
        ldr r11, [r7]
        b a_loop
        .ltorg

        .org 0xFF0                      @ the loop runs over the page edge at 0x1000
a_loop:
        str r5, [r4]                    @ the next instruction
a_next:
        add r0, r0, #1
        str r5, [r6]                    @ the one after the next
        add r2, r2, #1
a_second:
        add r3, r3, #1
        str r5, [r7]                    @ three ahead
        mov r8, r8
        mov r8, r8
a_third:
        add r8, r8, #1
        str r9, [r4]
        str r10, [r6]
        str r11, [r7]
        subs r12, r12, #1
        bne a_loop
        CHECK r0, 3
        CHECK r2, 3
        CHECK r3, 3
        CHECK r1, 3
        CHECK r8, 0

        @ ---- Thumb: the words kept on the stack (originals, the new form, the count)
        sub sp, sp, #32
        ldr r4, =t_next
        ldr r6, =t_second
        ldr r7, =t_third
        ldrh r0, [r4]
        str r0, [sp, #0]
        ldrh r0, [r6]
        str r0, [sp, #4]
        ldrh r0, [r7]
        str r0, [sp, #8]
        ldr r0, =0x3101                 @ adds r1, #1
        str r0, [sp, #12]
        mov r0, #3
        str r0, [sp, #16]
        mov r0, #0
        mov r1, #0
        mov r2, #0
        mov r3, #0
        ldr r5, [sp, #12]
        ldr r11, =t_loop + 1
        bx r11
        .ltorg

        .thumb
        .org 0x1FF4                     @ over the page edge at 0x2000
        .thumb_func
t_loop:
        strh r5, [r4]                   @ the next instruction
t_next:
        adds r0, #1
        strh r5, [r6]                   @ the one after the next
        adds r2, #1
t_second:
        adds r3, #1
        strh r5, [r7]                   @ three ahead
        mov r8, r8
        mov r8, r8
t_third:
        mov r8, r8
        ldr r5, [sp, #0]
        strh r5, [r4]
        ldr r5, [sp, #4]
        strh r5, [r6]
        ldr r5, [sp, #8]
        strh r5, [r7]
        ldr r5, [sp, #16]
        subs r5, #1
        str r5, [sp, #16]
        ldr r5, [sp, #12]
        bne t_loop
        TCHECK r0, 3
        TCHECK r2, 3
        TCHECK r3, 3
        TCHECK r1, 3
        ldr r0, =pass
        bx r0
        .ltorg

        HELPERS
