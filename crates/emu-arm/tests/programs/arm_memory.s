@ Single, halfword, doubleword and block transfers and swaps in ARM state.
        .include "common.inc"
        .equ DATA, 0x00100000
        .arm
        .global _start
        VECTORS undef=odd_doubleword
_start:
        ldr r9, =DATA
        ldr r0, =0x44332211
        str r0, [r9]
        ldr r0, =0x88776655
        str r0, [r9, #4]

        @ ---- word and byte loads, rotation of unaligned words
        ldr r1, [r9]
        CHECK r1, 0x44332211
        ldr r1, [r9, #1]                @ aligned word rotated right by 8
        CHECK r1, 0x11443322
        ldr r1, [r9, #3]
        CHECK r1, 0x33221144
        ldrb r1, [r9, #6]
        CHECK r1, 0x77
        mov r2, #5
        ldrb r1, [r9, r2]
        CHECK r1, 0x66
        mov r2, #1
        ldr r1, [r9, r2, lsl #2]        @ scaled register offset
        CHECK r1, 0x88776655

        @ ---- addressing modes and write-back
        mov r3, r9
        ldr r1, [r3, #4]!               @ pre-indexed with write-back
        sub r4, r3, r9
        CHECK r4, 4
        ldr r1, [r3], #-4               @ post-indexed
        CHECK r1, 0x88776655
        CHECKR r3, r9
        mov r3, r9
        ldr r3, [r3], #4                @ Rn = Rd: the loaded value wins
        CHECK r3, 0x44332211
        add r3, r9, #8
        ldr r1, [r3, #-4]
        CHECK r1, 0x88776655

        @ ---- stores
        mov r0, #0
        str r0, [r9, #8]
        mov r1, #0xAB
        strb r1, [r9, #9]
        ldr r2, [r9, #8]
        CHECK r2, 0x0000AB00
here:   str pc, [r9, #12]               @ stores A + 12
        ldr r2, [r9, #12]
        ldr r3, =here + 12
        CHECKR r2, r3
        ldr r0, =0x12345678
        add r3, r9, #16
        strb r0, [r3], #1               @ post-indexed byte store
        sub r4, r3, r9
        CHECK r4, 17
        ldrb r1, [r9, #16]
        CHECK r1, 0x78

        @ ---- halfword transfers
        ldr r0, =0xA1B2C3D4
        str r0, [r9, #20]
        ldrh r1, [r9, #20]
        CHECK r1, 0xC3D4
        ldrsh r1, [r9, #22]
        CHECK r1, 0xFFFFA1B2
        ldrsb r1, [r9, #21]
        CHECK r1, 0xFFFFFFC3
        mov r2, #2
        add r3, r9, #8
        ldrh r1, [r3, -r2]              @ register offset, subtracted
        ldr r3, =0x8877
        CHECKR r1, r3
        ldr r0, =0xCAFEBEEF
        strh r0, [r9, #24]
        strh r0, [r9, #26]
        ldr r1, [r9, #24]
        CHECK r1, 0xBEEFBEEF
        ldrh r1, [r9, #21]              @ odd address
        ldrsh r2, [r9, #21]
        .if V5 == 0
        CHECK r1, 0xD40000C3            @ aligned halfword rotated right by 8
        CHECK r2, 0xFFFFFFC3            @ the byte, sign-extended
        .else
        CHECK r1, 0xC3D4
        CHECK r2, 0xFFFFC3D4
        .endif
        add r3, r9, #28
        strh r0, [r3, #-4]!
        sub r4, r3, r9
        CHECK r4, 24

        @ ---- swaps
        ldr r0, =0x11111111
        str r0, [r9, #32]
        ldr r1, =0x22222222
        add r2, r9, #32
        swp r3, r1, [r2]
        CHECK r3, 0x11111111
        ldr r3, [r2]
        CHECK r3, 0x22222222
        mov r0, #0x5A
        swpb r3, r0, [r2]
        CHECK r3, 0x22
        ldr r3, [r2]
        CHECK r3, 0x2222225A
        ldr r0, =0x99999999
        swp r0, r0, [r2]                @ stores the old r0, loads memory
        CHECK r0, 0x2222225A
        ldr r3, [r2]
        CHECK r3, 0x99999999

        @ ---- block transfers
        add r8, r9, #0x100
        mov r0, #1
        mov r1, #2
        mov r2, #3
        mov r3, #4
        mov r4, r8
        stmia r4!, {r0-r3}
        sub r5, r4, r8
        CHECK r5, 16
        ldmdb r4!, {r5, r6}             @ 3, 4
        CHECK r5, 3
        CHECK r6, 4
        sub r5, r4, r8
        CHECK r5, 8
        mov r4, r8
        ldmib r4, {r5, r6}              @ 2, 3
        CHECK r5, 2
        CHECK r6, 3
        add r4, r8, #12
        ldmda r4, {r5, r6}              @ 3, 4
        CHECK r5, 3
        CHECK r6, 4
        @ STM with the base in the list
        add r0, r8, #0x40
        mov r1, #0x77
        mov r7, r0
        stmia r0!, {r0, r1}             @ lowest: the old base is stored
        ldr r2, [r7]
        CHECKR r2, r7
        add r1, r8, #0x60
        mov r7, r1
        stmia r1!, {r0, r1}
        ldr r2, [r7, #4]
        .if V5 == 0
        add r3, r7, #8                  @ not lowest: the new base
        CHECKR r2, r3
        .else
        CHECKR r2, r7                   @ always the old base
        .endif
        @ LDM with the base in the list
        add r0, r8, #0x80
        ldr r1, =0xAAAA0000
        str r1, [r0]
        ldr r1, =0xBBBB0000
        str r1, [r0, #4]
        mov r7, r0
        ldmia r0!, {r0, r1}
        .if V5 == 0
        CHECK r0, 0xAAAA0000            @ the loaded value wins
        .else
        add r3, r7, #8                  @ not the last register: the written-back base
        CHECKR r0, r3
        .endif
        mov r1, r7
        ldmia r1!, {r0, r1}             @ last register: loaded value on both
        CHECK r1, 0xBBBB0000
        @ empty register list: the base moves by 64
        add r0, r8, #0x200
        mov r7, r0
        .if V5 == 0
        adr r1, empty_target
        str r1, [r0]
        .word 0xE8B00000                @ ldmia r0!, {} : loads PC alone
        b fail
empty_target:
        .else
        .word 0xE8B00000                @ transfers nothing
        .endif
        sub r2, r0, r7
        CHECK r2, 64
        .if V5 == 0
        add r0, r8, #0x300
        mov r7, r0
empty_store:
        .word 0xE8A00000                @ stmia r0!, {} : stores PC
        ldr r1, [r7]
        ldr r2, =empty_store + 12
        CHECKR r1, r2
        .endif
        @ a load of PC from a block
        add r0, r8, #0x400
        adr r1, block_target
        str r1, [r0]
        ldmia r0, {pc}
        b fail
block_target:
        @ user-bank transfer: STM ^ in Supervisor stores the User R13/R14
        MODE SYS
        ldr sp, =0x5555AAAA
        ldr lr, =0x6666BBBB
        MODE SVC
        ldr sp, =0x12121212
        add r0, r8, #0x500
        stmia r0, {sp, lr}^
        ldr r1, [r0]
        CHECK r1, 0x5555AAAA
        ldr r1, [r0, #4]
        CHECK r1, 0x6666BBBB
        CHECK sp, 0x12121212
        ldr r1, =0x34343434
        str r1, [r0]
        ldmia r0, {sp}^                 @ loads the User SP
        CHECK sp, 0x12121212
        MODE SYS
        CHECK sp, 0x34343434
        MODE SVC
        @ writeback with the user bank: the current mode's base is written back
        add r0, r8, #0x500
        ldr r1, =0x78787878
        str r1, [r0]
        mov sp, r0
        .word 0xE8FD4000                @ ldmia sp!, {lr}^
        add r1, r0, #4
        CHECKR sp, r1
        MODE SYS
        CHECK lr, 0x78787878
        CHECK sp, 0x34343434
        MODE SVC
        @ STMDB/LDMIA as a stack
        ldr sp, =DATA + 0x1000
        mov r0, #10
        mov r1, #11
        stmfd sp!, {r0, r1, lr}
        mov r0, #0
        mov r1, #0
        ldmfd sp!, {r0, r1, r2}
        CHECK r0, 10
        CHECK r1, 11
        ldr r3, =DATA + 0x1000
        CHECKR sp, r3

        .if V5
        @ ---- doubleword transfers
        ldr r2, =0x01020304
        ldr r3, =0x05060708
        add r0, r9, #0x600
        strd r2, r3, [r0], #8
        sub r4, r0, r9
        CHECK r4, 0x608
        mov r2, #0
        mov r3, #0
        ldrd r2, r3, [r0, #-8]!
        CHECK r2, 0x01020304
        CHECK r3, 0x05060708
        sub r4, r0, r9
        CHECK r4, 0x600
        mov r5, #0
        .word 0xE1C010D0                @ ldrd r1, [r0] : odd register, undefined
        CHECK r5, 1
        .endif
        PASS

odd_doubleword:
        mov r5, #1
        movs pc, lr

        .ltorg
        HELPERS
