@ One measured instruction per slot of 64 bytes from 0x100. The harness presets r1 (data
@ address), r2 (operand), r3 (1), r9 (the mark port), starts at the slot, and counts the
@ accesses of the step after the mark and the nop; the nop after it shows the fetch kind.
        .include "common.inc"
        .arm
        .global _start
_start:
        b .
        .macro SLOT n
        .org 0x100 + \n * 0x40
        .endm
        .macro MARK
        str r9, [r9]
        mov r0, r0
        .endm
        .macro TMARK
        str r1, [r4]                    @ r4 = mark port in Thumb slots
        mov r8, r8
        .endm

        SLOT 0
        MARK
        mov r0, r1                      @ 0: data processing, immediate shift
        mov r0, r0
        SLOT 1
        MARK
        add r0, r1, r2, lsl r3          @ 1: register shift
        mov r0, r0
        SLOT 2
        MARK
        mul r0, r1, r2                  @ 2: MUL
        mov r0, r0
        SLOT 3
        MARK
        mla r0, r1, r2, r3              @ 3: MLA
        mov r0, r0
        SLOT 4
        MARK
        umull r0, r5, r1, r2            @ 4: UMULL
        mov r0, r0
        SLOT 5
        MARK
        smlal r0, r5, r1, r2            @ 5: SMLAL
        mov r0, r0
        SLOT 6
        MARK
        ldr r0, [r1]                    @ 6: LDR
        mov r0, r0
        SLOT 7
        MARK
        str r0, [r1]                    @ 7: STR
        mov r0, r0
        SLOT 8
        MARK
        ldmia r1, {r0, r5, r6}          @ 8: LDM
        mov r0, r0
        SLOT 9
        MARK
        stmia r1, {r0, r5, r6}          @ 9: STM
        mov r0, r0
        SLOT 10
        MARK
        swp r0, r2, [r1]                @ 10: SWP
        mov r0, r0
        SLOT 11
        MARK
        b 1f                            @ 11: B
        mov r0, r0
1:      mov r0, r0
        SLOT 12
        MARK
        msr cpsr_f, #0                  @ 12: MSR
        mov r0, r0
        SLOT 13
        MARK
        movne r0, r0                    @ 13: condition fails (Z set by the harness)
        mov r0, r0
        SLOT 14
        MARK
        ldrh r0, [r1]                   @ 14: LDRH
        mov r0, r0
        SLOT 15
        MARK
        ldr pc, [r1, #16]               @ 15: load into PC (the harness stores a target)
        mov r0, r0
        SLOT 16
        MARK
        .word 0xE16F0F12                @ 16: CLZ r0, r2 (ARMv5) / CMN with a register shift
        mov r0, r0
        SLOT 17
        MARK
        .word 0xE1C100D0                @ 17: LDRD r0, [r1] (ARMv5) / STRH
        mov r0, r0
        SLOT 18
        MARK
        .word 0xE1450182                @ 18: SMLALBB r0, r5, r2, r1 (ARMv5)
        mov r0, r0
        SLOT 19
        MARK
        .word 0xEE110F10                @ 19: MRC p15, 0, r0, c1, c0, 0 (ARMv5) / undefined
        mov r0, r0

        @ Thumb slots: the slot enters Thumb state first.
        .macro TSLOT n
        SLOT \n
        adr r0, 2f + 1
        bx r0
        .thumb
        .align 2
2:
        .endm

        TSLOT 20
        TMARK
        lsls r0, r1, #2                 @ 20: shift by immediate
        mov r8, r8
        .arm
        TSLOT 21
        TMARK
        lsls r0, r3                     @ 21: ALU shift by register
        mov r8, r8
        .arm
        TSLOT 22
        TMARK
        muls r2, r3                     @ 22: MUL (m by Rd = r2)
        mov r8, r8
        .arm
        TSLOT 23
        TMARK
        ldr r0, [r1, #4]                @ 23: LDR
        mov r8, r8
        .arm
        TSLOT 24
        TMARK
        push {r0, r3, r5}               @ 24: PUSH (SP preset)
        mov r8, r8
        .arm
        TSLOT 25
        TMARK
        bl 1f                           @ 25: BL prefix, then suffix
1:      mov r8, r8
        .arm
        TSLOT 26
        TMARK
        beq 1f                          @ 26: conditional branch not taken (Z clear)
1:      mov r8, r8
        .arm
        TSLOT 27
        TMARK
        b 1f                            @ 27: B
1:      mov r8, r8
        .arm
