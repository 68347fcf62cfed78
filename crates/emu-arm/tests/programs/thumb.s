@ Every Thumb format, entered from ARM state with BX.
        .include "common.inc"
        .equ DATA, 0x00100000
        .arm
        .global _start
        VECTORS undef=thumb_undefined, swi=thumb_swi, pabt=thumb_breakpoint
_start:
        ldr sp, =DATA + 0x1000
        adr r0, thumb_code + 1
        bx r0

        .thumb
        .align 2
        .thumb_func
thumb_code:
        @ ---- shifts by immediate
        movs r0, #1
        lsls r1, r0, #31
        TCHECK r1, 0x80000000
        movs r0, #0x80
        lsls r0, r0, #24                @ 0x80000000
        adds r0, r0, #1
        lsrs r1, r0, #32                @ LSR #32
        TFLAGS FLAG_Z | FLAG_C
        TCHECK r1, 0
        asrs r1, r0, #32
        TFLAGS FLAG_N | FLAG_C
        TCHECK r1, 0xFFFFFFFF
        lsls r1, r0, #0                 @ LSL #0 keeps C
        TFLAGS FLAG_N | FLAG_C

        b 9f
        .ltorg
9:
        @ ---- add and subtract, 3-bit and 8-bit immediates
        movs r0, #10
        movs r1, #3
        adds r2, r0, r1
        TCHECK r2, 13
        subs r2, r0, r1
        TCHECK r2, 7
        adds r2, r0, #7
        TCHECK r2, 17
        subs r2, r0, #7
        TCHECK r2, 3
        movs r3, #200
        adds r3, #100
        TCHECK r3, 300
        subs r3, #255
        TCHECK r3, 45
        cmp r3, #45
        TFLAGS FLAG_Z | FLAG_C
        movs r3, #0                     @ MOV clears N, keeps C and V
        TFLAGS FLAG_Z | FLAG_C

        b 9f
        .ltorg
9:
        @ ---- ALU operations
        movs r0, #0xF0
        movs r1, #0x3C
        movs r2, r0
        ands r2, r1
        TCHECK r2, 0x30
        movs r2, r0
        eors r2, r1
        TCHECK r2, 0xCC
        movs r2, r0
        orrs r2, r1
        TCHECK r2, 0xFC
        movs r2, r0
        bics r2, r1
        TCHECK r2, 0xC0
        mvns r2, r1
        TCHECK r2, 0xFFFFFFC3
        tst r0, r1
        TFLAGS FLAG_C
        movs r2, #32
        movs r3, #1
        lsls r3, r2                     @ by 32: 0, C = bit 0
        TFLAGS FLAG_Z | FLAG_C
        movs r2, #33
        movs r3, #1
        lsls r3, r2                     @ by 33: 0, C clear
        TFLAGS FLAG_Z
        movs r2, #0
        movs r3, #5
        lsrs r3, r2                     @ by 0: value and C kept
        TCHECK r3, 5
        movs r2, #4
        movs r3, #0x10
        rors r3, r2
        TCHECK r3, 1
        movs r2, #1
        negs r3, r3                     @ 0 - 1
        TCHECK r3, 0xFFFFFFFF
        movs r2, #0
        negs r2, r2
        TFLAGS FLAG_Z | FLAG_C
        movs r2, #1
        lsls r2, r2, #31
        negs r3, r2
        TFLAGS FLAG_N | FLAG_V
        movs r0, #5
        movs r1, #3
        cmp r0, r1
        adcs r0, r1                     @ 5 + 3 + 1
        TCHECK r0, 9
        sbcs r0, r1                     @ 9 - 3 - 0 (C clear after the add)
        TCHECK r0, 6
        cmn r0, r1
        TFLAGS 0
        movs r0, #7
        movs r1, #6
        muls r0, r1
        TCHECK r0, 42

        b 9f
        .ltorg
9:
        @ ---- high registers
        mov r8, r0
        add r8, r8
        mov r0, r8
        TCHECK r0, 84
        cmp r8, r0
        TFLAGS FLAG_Z | FLAG_C
        ldr r0, =pc_add
        mov r1, pc                      @ reads A + 4
pc_add:
        subs r1, r1, r0
        TCHECK r1, 2
        adr r0, hi_target
        movs r1, #0
        mov pc, r0                      @ MOV to PC stays in Thumb
        b hi_fail
        .align 2
hi_target:
        adr r0, add_pc_target
        mov r1, pc                      @ X + 4
        subs r0, r0, r1
        subs r0, #6
        add pc, r0                      @ at X + 6 PC reads X + 10                      @ ADD to PC with bit 0 clear: stays in Thumb
        b hi_fail
        .align 2
add_pc_target:
        b hi_ok
hi_fail:
        bl tfail
hi_ok:

        b 9f
        .ltorg
9:
        @ ---- loads and stores
        ldr r4, =DATA
        ldr r0, =0x44332211
        str r0, [r4]
        ldr r0, =0x88776655
        str r0, [r4, #4]
        ldr r1, [r4, #4]
        TCHECK r1, 0x88776655
        movs r2, #1
        ldr r1, [r4, r2]                @ rotated
        TCHECK r1, 0x11443322
        ldrb r1, [r4, r2]
        TCHECK r1, 0x22
        ldrh r1, [r4, #2]
        TCHECK r1, 0x4433
        movs r2, #7
        ldrsb r1, [r4, r2]
        TCHECK r1, 0xFFFFFF88
        movs r2, #6
        ldrsh r1, [r4, r2]
        TCHECK r1, 0xFFFF8877
        movs r2, #3
        ldrh r1, [r4, r2]
        ldrsh r3, [r4, r2]
        .if V5 == 0
        TCHECK r1, 0x33000044
        TCHECK r3, 0x44
        .else
        TCHECK r1, 0x4433
        TCHECK r3, 0x4433
        .endif
        movs r0, #0xAB
        strb r0, [r4, #9]
        movs r2, #10
        strb r0, [r4, r2]
        ldr r1, =0xCDEF
        strh r1, [r4, #12]
        movs r2, #14
        strh r1, [r4, r2]
        movs r2, #16
        str r1, [r4, r2]
        ldr r1, [r4, #12]
        TCHECK r1, 0xCDEFCDEF
        ldrb r1, [r4, #10]
        TCHECK r1, 0xAB
        ldrb r1, [r4, #9]
        TCHECK r1, 0xAB
        ldr r1, literal
        TCHECK r1, 0xDEADBEEF
        .align 2
        nop
        ldr r1, [pc, #4]                @ at A + 2: ((A + 6) AND NOT 2) + 4 = A + 8
        b after_words
        nop
        .word 0x5EED0001
after_words:
        TCHECK r1, 0x5EED0001

        b 9f
        .ltorg
9:
        @ ---- SP-relative, address generation, stack
        mov r5, sp
        sub sp, #8
        mov r6, sp
        subs r6, r5, r6
        TCHECK r6, 8
        movs r0, #99
        str r0, [sp, #4]
        ldr r1, [sp, #4]
        TCHECK r1, 99
        add r2, sp, #4
        ldr r1, [r2]
        TCHECK r1, 99
        add sp, #8
        b addr_here
        .align 2
addr_here:
        add r2, pc, #4                  @ (A + 4) + 4
        nop
        ldr r3, =addr_here + 8
        subs r2, r2, r3
        TCHECK r2, 0
        movs r0, #1
        movs r1, #2
        movs r2, #3
        push {r0-r2, lr}
        movs r0, #0
        movs r1, #0
        pop {r0, r1}
        TCHECK r0, 1
        TCHECK r1, 2
        pop {r2, r3}
        TCHECK r2, 3
        @ STMIA/LDMIA
        ldr r4, =DATA + 0x100
        movs r5, r4
        movs r0, #5
        movs r1, #6
        stmia r4!, {r0, r1}
        subs r6, r4, r5
        TCHECK r6, 8
        movs r0, r5
        .short 0xC803                   @ ldmia r0!, {r0, r1}: the loaded value stays
        TCHECK r0, 5
        TCHECK r1, 6

        b 9f
        .ltorg
9:
        @ ---- branches
        movs r0, #0
        cmp r0, #0
        beq 1f
        bl tfail
1:      bne 2f
        bgt 2f
        ble 3f
2:      bl tfail
3:      bl subroutine
        TCHECK r0, 0x51
        .if V5
        ldr r1, =arm_routine
        blx r1                          @ register form to ARM
        TCHECK r0, 0xA5
        blx arm_routine                 @ immediate form to ARM
        TCHECK r0, 0xA5
        @ POP {PC} changes state on ARMv5 when bit 0 is clear
        ldr r1, =arm_back
        push {r1}
        pop {pc}
        bl tfail
        .thumb_func
back_in_thumb:
        .else
        @ POP {PC} stays in Thumb on ARMv4T
        ldr r1, =pop_target
        push {r1}
        pop {pc}
        bl tfail
        .align 2
pop_target:
        .endif

        b 9f
        .ltorg
9:
        @ ---- odd corners of the branch formats
        .short 0xDE01                   @ condition 14: always taken, skips one halfword
        bl tfail
        ldr r1, =lone_suffix_target
        mov lr, r1
lone_here:
        .short 0xF800                   @ a BL suffix alone: branches to LR
        bl tfail
        .align 2
lone_suffix_target:
        mov r2, lr
        ldr r3, =lone_here + 3
        subs r2, r2, r3
        TCHECK r2, 0
        ldr r1, =arm_mark
        movs r0, #0
        mov lr, r0
bx_high:
        .short 0x4788                   @ BX r1 with bit 7 set: BLX on ARMv5
        .arm
        .align 2
arm_mark:
        adr r0, after_bx_high + 1
        mov r1, lr
        bx r0
        .thumb
        .align 2
        .thumb_func
after_bx_high:
        .if V5
        ldr r3, =bx_high + 3
        subs r1, r1, r3
        TCHECK r1, 0
        movs r0, #0
        .short 0xE801                   @ BLX suffix with bit 0 set: undefined
        TCHECK r0, 0xDD
        .else
        TCHECK r1, 0                    @ plain BX: LR untouched
        movs r0, #0
        .short 0xE800                   @ no BLX suffix on ARMv4T: undefined
        TCHECK r0, 0xDD
        .endif
        b 9f
        .ltorg
9:
        @ ---- exceptions from Thumb
        movs r0, #0
        swi 0x12
        TCHECK r0, 0x12
        movs r0, #0
        .if V5
        bkpt 1
        .else
        .short 0xBE01
        .endif
        TCHECK r0, 0xBB
        movs r0, #0
        .short 0xB100                   @ undefined
        TCHECK r0, 0xDD

        @ back to ARM state
        adr r0, arm_done
        bx r0

        .align 2
literal:
        .word 0xDEADBEEF
        .ltorg

        .thumb_func
subroutine:
        movs r0, #0x51
        bx lr

        .arm
        .align 2
arm_routine:
        mov r0, #0xA5
        bx lr
        .if V5
arm_back:
        adr r0, back_in_thumb + 1
        bx r0
        .endif

arm_done:
        mrs r0, cpsr
        tst r0, #0x20
        blne fail
        PASS

@ Handlers: return to the Thumb caller with a mark in r0.
thumb_swi:
        ldrb r0, [lr, #-2]              @ the comment field of the SWI
        movs pc, lr
thumb_breakpoint:
        .if V5
        mrs r0, spsr
        tst r0, #0x20
        bne 1f
        bl fail
1:      mov r0, #0xBB
        subs pc, lr, #2                 @ R14 = instruction + 4 in both states
        .else
        bl fail
        .endif
thumb_undefined:
        .if V5 == 0
        ldrh r0, [lr, #-2]
        ldr r1, =0xBE01
        cmp r0, r1
        moveq r0, #0xBB
        movseq pc, lr
        .endif
        mov r0, #0xDD
        movs pc, lr

        .ltorg
        HELPERS
