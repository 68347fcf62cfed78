@ ARMv5TE additions: CLZ, saturating arithmetic, halfword multiplies, interworking, CP15,
@ tightly coupled memories, the protection unit, waiting for interrupts and high vectors.
        .include "common.inc"
        .equ DATA, 0x00100000
        .arm
        .global _start
        .if V5
        VECTORS undef=on_undefined, swi=on_swi, pabt=on_prefetch_abort, dabt=on_data_abort
        .else
        VECTORS
        .endif
_start:
        .if V5
        ldr r9, =DATA
        ldr sp, =DATA + 0x1000
        mov r12, #0
        @ ---- count leading zeros
        mov r1, #0
        clz r0, r1
        CHECK r0, 32
        mov r1, #1
        clz r0, r1
        CHECK r0, 31
        mov r1, #0x80000000
        clz r0, r1
        CHECK r0, 0

        @ ---- saturating arithmetic
        msr cpsr_f, #0
        ldr r1, =0x7FFFFFFF
        mov r2, #1
        qadd r0, r1, r2
        CHECK r0, 0x7FFFFFFF
        mrs r3, cpsr
        tst r3, #0x08000000
        bleq fail
        msr cpsr_f, #0
        ldr r1, =0x80000000
        qsub r0, r1, r2
        CHECK r0, 0x80000000
        msr cpsr_f, #0
        ldr r1, =0xF0000000             @ -0x10000000
        ldr r2, =0x40000000
        qdadd r0, r1, r2                @ 2 * 0x40000000 saturates; the sum does not
        CHECK r0, 0x6FFFFFFF
        mrs r3, cpsr
        tst r3, #0x08000000
        bleq fail
        msr cpsr_f, #0
        mov r1, #10
        mov r2, #3
        qdsub r0, r1, r2                @ 10 - 6
        CHECK r0, 4
        mrs r3, cpsr
        tst r3, #0x08000000
        blne fail

        @ ---- signed halfword multiplies
        ldr r1, =0xFFFE0003             @ top -2, bottom 3
        ldr r2, =0x00050007             @ top 5, bottom 7
        smulbb r0, r1, r2
        CHECK r0, 21
        smultb r0, r1, r2
        CHECK r0, -14
        smulbt r0, r1, r2
        CHECK r0, 15
        mov r3, #100
        smlatt r0, r1, r2, r3           @ -10 + 100
        CHECK r0, 90
        smulwb r0, r1, r2               @ (0xFFFE0003 * 7) >> 16
        CHECK r0, 0xFFFFFFF2
        smlawt r0, r1, r2, r3
        CHECK r0, 100 - 10 + 0          @ (0xFFFE0003 * 5) >> 16 = -10, + 100
        mov r4, #1
        mov r5, #0
        smlalbb r4, r5, r1, r2          @ 1 + 21
        CHECK r4, 22
        CHECK r5, 0
        msr cpsr_f, #0
        ldr r3, =0x7FFFFFFF
        smlabb r0, r2, r2, r3           @ overflow of the addition sets Q
        mrs r3, cpsr
        tst r3, #0x08000000
        bleq fail

        @ ---- interworking
        blx thumb_odd                   @ to a halfword-aligned Thumb routine (H bit)
        CHECK r0, 0x1234
        ldr r0, =thumb_ret + 1
        mov lr, pc
        ldr pc, =thumb_ret + 1          @ a load into PC takes T from bit 0
        CHECK r0, 0x5678
        @ with control bit 15 set loads keep the state
        mrc p15, 0, r0, c1, c0, 0
        orr r0, r0, #0x8000
        mcr p15, 0, r0, c1, c0, 0
        adr r1, arm_landing + 1         @ bit 0 set, but no interworking
        ldr r2, =DATA + 0x40
        str r1, [r2]
        ldr pc, [r2]
arm_landing:
        nop
        nop
        mrs r0, cpsr
        tst r0, #0x20
        blne fail
        mrc p15, 0, r0, c1, c0, 0
        bic r0, r0, #0x8000
        mcr p15, 0, r0, c1, c0, 0

        @ ---- coprocessor 15
        mrc p15, 0, r0, c0, c0, 0
        CHECK r0, 0x41059461
        mrc p15, 0, r0, c0, c0, 1
        CHECK r0, 0x0F0D2112
        mrc p15, 0, r0, c0, c0, 2
        CHECK r0, 0x00140180
        mrc p15, 0, r0, c0, c0, 5
        CHECK r0, 0x41059461
        mrc p15, 0, r0, c0, c1, 0
        CHECK r0, 0
        mrc p15, 1, r0, c0, c0, 0       @ opcode 1 not zero reads 0
        CHECK r0, 0
        mrc p15, 0, r0, c1, c0, 0
        CHECK r0, 0x78
        msr cpsr_f, #0
        mrc p15, 0, r15, c0, c0, 0      @ into R15: the four flags only
        FLAGS FLAG_Z
        mov r0, #0
        mcr p14, 0, r0, c0, c0, 0       @ not our coprocessor: undefined
        CHECK r0, 0xDD
        mov r0, #0
        .word 0xFE070F90                @ MCR2: undefined
        CHECK r0, 0xDD
        pld [r9]                        @ does nothing
        mov r0, #0
        bkpt 3
        CHECK r0, 0xAB                  @ the prefetch abort handler ran

        @ ---- data TCM at 0x00300000 (16 KiB)
        ldr r4, =0x00300000
        ldr r0, =0x11111111
        str r0, [r4]
        ldr r0, =0x0030000A
        mcr p15, 0, r0, c9, c1, 0
        mrc p15, 0, r1, c1, c0, 0
        orr r1, r1, #0x10000            @ DTCM enable
        mcr p15, 0, r1, c1, c0, 0
        ldr r0, [r4]
        CHECK r0, 0                     @ the TCM, not the memory behind it
        ldr r0, =0x22222222
        str r0, [r4]
        ldr r0, [r4]
        CHECK r0, 0x22222222
        ldr r2, =0x00304000             @ outside the 16 KiB window
        str r0, [r2]
        orr r1, r1, #0x20000            @ load mode: reads go to memory
        mcr p15, 0, r1, c1, c0, 0
        ldr r0, [r4]
        CHECK r0, 0x11111111
        ldr r0, =0x33333333
        str r0, [r4]                    @ writes still reach the TCM
        bic r1, r1, #0x20000
        mcr p15, 0, r1, c1, c0, 0
        ldr r0, [r4]
        CHECK r0, 0x33333333
        bic r1, r1, #0x10000
        mcr p15, 0, r1, c1, c0, 0
        ldr r0, [r4]
        CHECK r0, 0x11111111

        @ ---- instruction TCM: a 512-byte window at 0, filled while in load mode
        mov r0, #0                      @ size exponent 0
        mcr p15, 0, r0, c9, c1, 1
        mrc p15, 0, r1, c1, c0, 0
        orr r1, r1, #0xC0000            @ enable and load mode
        mcr p15, 0, r1, c1, c0, 0
        mov r2, #0
copy:   ldr r3, [r2]                    @ from memory
        str r3, [r2]                    @ into the TCM
        add r2, r2, #4
        cmp r2, #0x200
        bne copy
        ldr r3, =0xE3A00077             @ mov r0, #0x77
        str r3, [r2, #-8]
        ldr r3, =0xE12FFF1E             @ bx lr
        str r3, [r2, #-4]
        bic r1, r1, #0x80000            @ leave load mode
        mcr p15, 0, r1, c1, c0, 0
        ldr r3, [r2, #-8]
        CHECK r3, 0xE3A00077
        mov r0, #0
        mov lr, pc
        mov pc, #0x1F8                  @ runs from the TCM
        CHECK r0, 0x77
        bic r1, r1, #0x40000
        mcr p15, 0, r1, c1, c0, 0
        ldr r3, =0x1F8
        ldr r3, [r3]
        ldr r0, =0xE3A00077
        cmp r3, r0
        bleq fail                       @ memory behind the window is unchanged

        @ ---- protection unit
        mov r0, #0x3F                   @ region 0: 4 GiB
        mcr p15, 0, r0, c6, c0, 0
        ldr r0, =0x00200027             @ region 1: 1 MiB at 0x00200000
        mcr p15, 0, r0, c6, c1, 0
        ldr r0, =0x00300025             @ region 2: 512 KiB at 0x00300000
        mcr p15, 0, r0, c6, c2, 0
        ldr r0, =0x00000203             @ data: 3 everywhere, 0 in region 1, 2 in region 2
        mcr p15, 0, r0, c5, c0, 2
        ldr r0, =0x00000303             @ execute everywhere but region 1
        mcr p15, 0, r0, c5, c0, 3
        mrc p15, 0, r0, c5, c0, 0       @ basic form of the data permissions
        CHECK r0, 0x23
        mrc p15, 0, r1, c1, c0, 0
        orr r1, r1, #1
        mcr p15, 0, r1, c1, c0, 0
        @ a refused load: no register written, no write-back, R14 = A + 8
        ldr r2, =0x00200000
        mov r3, #0x55
        mov r5, #0
dabt1:  ldr r3, [r2], #4
        CHECK r5, 1
        CHECK r3, 0x55
        CHECK r2, 0x00200000
        ldr r0, =dabt1 + 8
        CHECKR r6, r0
        @ a refused block transfer restores its base
        mov r5, #0
        mov r7, r2
        ldmia r2!, {r0, r1}
        CHECK r5, 1
        CHECKR r2, r7
        @ a refused swap reads nothing, writes nothing, aborts once
        mov r5, #0
        mov r0, #0x66
        swp r0, r0, [r2]
        CHECK r5, 1
        CHECK r0, 0x66
        @ user mode: region 2 is read-only
        ldr r2, =0x00300000
        ldr r0, =0x44444444
        str r0, [r2]
        MODE USR
        ldr r0, [r2]
        CHECK r0, 0x44444444
        mov r5, #0
        str r5, [r2]
        CHECK r5, 1
        swi 0                           @ back to Supervisor
        ldr r0, [r2]
        CHECK r0, 0x44444444
        @ a branch into a page without execute permission
        mov r0, #0
        ldr r1, =0x00200010
        adr r12, after_branch           @ where the abort handler returns
        bx r1
after_branch:
        mov r12, #0
        CHECK r0, 0xAB
        ldr r1, =0x00200010 + 4
        CHECKR r6, r1                   @ R14 = target + 4
        mrc p15, 0, r1, c1, c0, 0
        bic r1, r1, #1
        mcr p15, 0, r1, c1, c0, 0

        @ ---- waiting for an interrupt (I set): the rising line ends the wait
        ldr r8, =PORT
        mov r0, #50
        str r0, [r8, #0x14]             @ line rises 50 steps later
        mov r7, #0
        mcr p15, 0, r0, c7, c0, 4
        mov r0, #0
        str r0, [r8, #0x10]
        CHECK r7, 0                     @ the interrupt was not taken

        @ ---- high vectors
        ldr r0, =0xFFFF0008
        ldr r1, =0xE51FF004             @ ldr pc, [pc, #-4]
        str r1, [r0]
        adr r1, on_high_swi
        str r1, [r0, #4]
        mrc p15, 0, r1, c1, c0, 0
        orr r1, r1, #0x2000
        mcr p15, 0, r1, c1, c0, 0
        mov r0, #0
        swi 1
        CHECK r0, 0x4F
        mrc p15, 0, r1, c1, c0, 0
        bic r1, r1, #0x2000
        mcr p15, 0, r1, c1, c0, 0

        @ ---- user mode may not reach CP15
        MODE USR
        mov r0, #0
        mrc p15, 0, r0, c0, c0, 0
        CHECK r0, 0xDD
        swi 0
        .endif
        PASS

        .if V5
on_swi:
        bx lr                           @ stay in Supervisor
on_high_swi:
        mov r0, #0x4F
        movs pc, lr
on_undefined:
        mov r0, #0xDD
        movs pc, lr
on_prefetch_abort:
        mov r0, #0xAB
        mov r6, lr
        cmp r12, #0
        movsne pc, r12
        mrs r11, spsr
        tst r11, #0x20
        subsne pc, lr, #2
        movs pc, lr                     @ BKPT: back to the next instruction
on_data_abort:
        mov r5, #1
        mov r6, lr
        subs pc, lr, #4                 @ skip the refused instruction

        .thumb
        .align 2
        nop
        .thumb_func
thumb_odd:                              @ at an address with bit 1 set
        ldr r0, =0x1234
        bx lr
        .align 2
        .thumb_func
thumb_ret:
        ldr r0, =0x5678
        bx lr
        .ltorg
        .arm
        .align 2
        .endif
        .ltorg
        HELPERS
