@ Calls and returns that hop between 4 KiB code pages in both states: pages that share a slot of
@ a small direct-mapped table of recent pages, call targets in the last slot of a page (the two
@ fetches of the refill lie on both sides of the edge), state switches across pages, and a
@ called instruction rewritten between visits.
        .include "common.inc"
        .arm
        .global _start
        VECTORS
_start:
        mov r0, #0
        mov r1, #0
        mov r9, #40                     @ rounds
        ldr r4, =page_a
        mov r5, #3                      @ turns "add r0, r0, #1" into "#2" and back
        ldr r12, =page_c + 1
round:
        bl page_a
        ldr r3, [r4]
        eor r3, r3, r5
        str r3, [r4]
        bl page_b
        bl edge_a
        mov lr, pc
        bx r12
        subs r9, r9, #1
        bne round
        CHECK r0, 20 * 1 + 20 * 2 + 40 * 0x100 + 40 * 0x10000
        CHECK r1, 40 * 3
        PASS
        .ltorg
        HELPERS

        .arm
        .org 0x2000
page_a:
        add r0, r0, #1                  @ rewritten every round
        bx lr

        .org 0x2FFC
edge_a:
        add r0, r0, #0x10000
        bx lr                           @ 0x3000, the next page

        .org 0x12000                    @ the same slot as 0x2000 among 16
page_b:
        add r0, r0, #0x100
        bx lr

        .thumb
        .org 0x22000                    @ and again
        .thumb_func
page_c:
        push {lr}
        adds r1, #1
        bl edge_c
        pop {r2}
        bx r2

        .org 0x23FFE
        .thumb_func
edge_c:
        adds r1, #2
        bx lr                           @ 0x24000, the next page
