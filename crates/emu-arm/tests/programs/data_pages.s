@ Loads and stores across the edges of 4 KiB pages, of the data TCM window and of protection
@ regions, with the windows and permissions changed in the middle: what a processor that serves
@ data accesses from whole pages must get right. ARMv5TE only (CP15); the ARMv4T build passes
@ at once.
        .include "common.inc"
        .equ DATA, 0x00100000
        .equ EDGE, 0x00101000           @ a page edge in plain memory
        .equ TCM, 0x00300000            @ the data TCM window while enabled (16 KiB)
        .arm
        .global _start
        .if V5
        VECTORS dabt=on_data_abort, swi=on_swi
        .else
        VECTORS
        .endif
_start:
        .if V5
        ldr sp, =DATA + 0x800
        mov r12, #0
        ldr r0, =0x11111111
        ldr r1, =0x22222222
        ldr r2, =0x33333333
        ldr r3, =0x44444444

        @ ---- a block across a page edge, then its words one by one
        ldr r4, =EDGE - 8
        stmia r4, {r0-r3}
        ldmia r4, {r5-r8}
        CHECKR r5, r0
        CHECKR r8, r3
        ldr r5, [r4, #12]
        CHECKR r5, r3
        ldmdb r4!, {r5-r6}              @ below: whatever lies there, written back
        ldr r5, =EDGE - 16
        CHECKR r4, r5
        add r4, r4, #8
        @ halfwords and bytes at the last bytes of the page and the first of the next
        ldr r4, =EDGE
        ldr r5, =0xBEEF
        strh r5, [r4, #-2]
        ldrh r6, [r4, #-2]
        CHECK r6, 0xBEEF
        ldrb r6, [r4, #-1]
        CHECK r6, 0xBE
        ldrb r6, [r4]
        CHECK r6, 0x33                  @ from the block above
        ldrsh r6, [r4, #-2]
        CHECK r6, 0xFFFFBEEF
        ldr r6, [r4, #-3]               @ unaligned: the word rotated
        CHECK r6, 0x22BEEF22

        @ ---- the data TCM window: a block whose end lies past the window
        ldr r4, =TCM + 0x3FF8
        stmia r4, {r0-r3}               @ behind the window: memory
        ldr r5, =TCM + 0x0A             @ 16 KiB at TCM
        mcr p15, 0, r5, c9, c1, 0
        mrc p15, 0, r9, c1, c0, 0
        orr r9, r9, #0x10000            @ enable
        mcr p15, 0, r9, c1, c0, 0
        ldmia r4, {r5-r8}
        CHECK r5, 0                     @ the TCM's words
        CHECK r6, 0
        CHECKR r7, r2                   @ memory past the window
        CHECKR r8, r3
        stmia r4, {r2-r3, r12, sp}      @ two words into the TCM, two into memory
        ldmia r4, {r5-r8}
        CHECKR r5, r2
        CHECKR r6, r3
        CHECK r7, 0
        ldr r5, =DATA + 0x800
        CHECKR r8, r5
        @ load mode: loads from memory, stores still to the TCM
        orr r9, r9, #0x20000
        mcr p15, 0, r9, c1, c0, 0
        ldr r5, [r4]
        CHECKR r5, r0
        ldr r5, =0x55555555
        str r5, [r4, #4]
        ldr r6, [r4, #4]
        CHECKR r6, r1                   @ memory, unchanged
        bic r9, r9, #0x20000
        mcr p15, 0, r9, c1, c0, 0
        ldr r6, [r4, #4]
        CHECKR r6, r5                   @ the TCM took the store
        @ the window moved away: the same addresses are memory again
        ldr r5, =0x0080000A
        mcr p15, 0, r5, c9, c1, 0
        ldmia r4, {r5-r6}
        CHECKR r5, r0
        CHECKR r6, r1
        bic r9, r9, #0x10000
        mcr p15, 0, r9, c1, c0, 0

        @ ---- permissions: region 1 (4 KiB at DATA + 0x1000) read-only in user mode
        mov r5, #0x3F                   @ region 0: 4 GiB
        mcr p15, 0, r5, c6, c0, 0
        ldr r5, =EDGE + 0x17            @ region 1: 4 KiB at EDGE
        mcr p15, 0, r5, c6, c1, 0
        ldr r5, =0x00000023             @ data: 3 everywhere, 2 (user read-only) in region 1
        mcr p15, 0, r5, c5, c0, 2
        ldr r5, =0x00000033
        mcr p15, 0, r5, c5, c0, 3
        orr r9, r9, #1
        mcr p15, 0, r9, c1, c0, 0
        ldr r4, =EDGE
        ldr r7, =0x66666666
        mov r5, #0
        str r7, [r4]                    @ privileged: allowed
        CHECK r5, 0
        ldr r6, [r4]
        CHECKR r6, r7
        strt r0, [r4]                   @ as user: refused
        CHECK r5, 1
        mov r5, #0
        ldrt r6, [r4]                   @ user reads are allowed
        CHECK r5, 0
        CHECKR r6, r7
        str r0, [r4]                    @ privileged again, after the user access
        CHECK r5, 0
        ldr r6, [r4]
        CHECKR r6, r0
        @ a user block that starts in the writable page and ends in the read-only one
        ldr r4, =EDGE - 8
        MODE USR
        mov r5, #0
        stmia r4, {r0-r3}
        CHECK r5, 1
        swi 0                           @ back to Supervisor
        ldmia r4, {r5-r8}
        CHECKR r5, r0                   @ the words before the refused one were stored
        CHECKR r6, r1
        mov r5, #0
        ldr r6, [r4, #8]
        CHECKR r6, r0                   @ the refused word kept the value stored above
        @ protection off: everything writable again
        bic r9, r9, #1
        mcr p15, 0, r9, c1, c0, 0
        MODE USR
        mov r5, #0
        ldr r4, =EDGE
        str r3, [r4]
        CHECK r5, 0
        swi 0
        ldr r6, [r4]
        CHECKR r6, r3

        @ ---- Thumb loads and stores of every kind around the edge, then as user with the page
        @ above the edge read-only
        ldr r4, =EDGE
        ldr r0, =thumb_edge + 1
        bx r0
arm_again:
        bic r9, r9, #1                  @ protection off
        mcr p15, 0, r9, c1, c0, 0
        ldr sp, =DATA + 0x800
        .endif
        PASS

        .if V5
        .thumb
        .align 2
        .thumb_func
thumb_edge:
        ldr r0, =0xA1B2C3D4             @ from the literal pool
        ldr r1, =0x0000807F
        adds r2, r4, #0
        subs r2, #8                     @ EDGE - 8
        mov sp, r2
        str r0, [sp, #4]                @ the last word below the edge
        str r1, [sp, #8]                @ the first above it
        ldr r3, [sp, #4]
        TCHECK r3, 0xA1B2C3D4
        ldr r3, [sp, #8]
        TCHECK r3, 0x0000807F
        str r0, [r2, #4]
        ldrb r3, [r2, #7]
        TCHECK r3, 0xA1
        ldrb r3, [r2, #8]
        TCHECK r3, 0x7F
        strb r1, [r2, #7]
        ldr r3, [r2, #4]
        TCHECK r3, 0x7FB2C3D4
        strh r1, [r2, #6]
        ldrh r3, [r2, #6]
        TCHECK r3, 0x807F
        b 9f
        .ltorg
9:
        @ register offsets
        movs r5, #5
        ldr r3, [r2, r5]                @ unaligned: the word rotated
        TCHECK r3, 0xD4807FC3
        movs r5, #6
        ldrsh r3, [r2, r5]
        TCHECK r3, 0xFFFF807F
        movs r5, #7
        ldrsh r3, [r2, r5]              @ odd: the halfword below
        TCHECK r3, 0xFFFF807F
        ldrsb r3, [r2, r5]
        TCHECK r3, 0xFFFFFF80
        movs r5, #8
        ldrb r3, [r2, r5]
        TCHECK r3, 0x7F
        ldrh r3, [r2, r5]
        TCHECK r3, 0x807F
        str r0, [r2, r5]
        strh r1, [r2, r5]
        movs r5, #10
        strb r1, [r2, r5]
        ldr r3, [r2, #8]
        TCHECK r3, 0xA17F807F
        b 9f
        .ltorg
9:
        @ as user: stores above the edge refused, loads allowed, the page below writable
        bx pc
        nop
        .arm
        mov r5, #0x3F                   @ region 0: 4 GiB
        mcr p15, 0, r5, c6, c0, 0
        ldr r5, =EDGE + 0x17            @ region 1: 4 KiB at EDGE
        mcr p15, 0, r5, c6, c1, 0
        orr r9, r9, #1
        mcr p15, 0, r9, c1, c0, 0
        MODE USR
        adr r5, 1f + 1
        bx r5
        .thumb
1:
        movs r5, #0
        str r0, [r2, #8]
        TCHECK r5, 1
        movs r5, #0
        strb r0, [r2, #9]
        TCHECK r5, 1
        movs r5, #0
        ldr r3, [r2, #8]
        TCHECK r5, 0
        TCHECK r3, 0xA17F807F
        str r1, [r2, #4]
        ldr r3, [r2, #4]
        TCHECK r5, 0
        TCHECK r3, 0x0000807F
        swi 0                           @ back to Supervisor
        str r0, [r2, #8]                @ privileged: allowed
        TCHECK r5, 0
        ldr r3, [r2, #8]
        TCHECK r3, 0xA1B2C3D4
        ldr r0, =arm_again
        bx r0
        .ltorg
        .arm
        .endif

        .if V5
on_swi:
        mrs r11, spsr
        bic r11, r11, #0x1F
        orr r11, r11, #SVC
        msr spsr_c, r11
        movs pc, lr                     @ on in Supervisor
on_data_abort:
        mov r5, #1
        mrs r11, spsr
        tst r11, #0x20
        subsne pc, lr, #6               @ skip the refused instruction: Thumb
        subs pc, lr, #4                 @ ARM
        .endif
        .ltorg
        HELPERS
