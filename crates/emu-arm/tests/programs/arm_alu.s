@ Data processing, shifter, PSR transfers and multiplies in ARM state.
        .include "common.inc"
        .arm
        .global _start
        VECTORS swi=swi_return
_start:
        @ ---- logical operations and the shifter carry
        SETFLAGS 0
        mov r0, #0xFF000000
        movs r1, r0, lsl #4             @ carry = bit 28
        FLAGS FLAG_N | FLAG_C
        CHECK r1, 0xF0000000
        movs r1, #0x80000001
        movs r2, r1, lsr #32            @ LSR #32: 0, carry = bit 31
        FLAGS FLAG_Z | FLAG_C
        CHECK r2, 0
        movs r2, r1, asr #32            @ ASR #32: all copies of bit 31
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0xFFFFFFFF
        SETFLAGS FLAG_C
        movs r2, r1, rrx                @ RRX: C into bit 31, bit 0 out
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0xC0000000
        SETFLAGS 0
        movs r2, r1, ror #1
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0xC0000000
        SETFLAGS FLAG_C | FLAG_V
        movs r2, r1, lsl #0             @ no shift: C kept, V kept
        FLAGS FLAG_N | FLAG_C | FLAG_V
        mov r3, #0xF0
        ands r4, r3, #0x3C
        CHECK r4, 0x30
        eor r4, r3, #0xFF
        CHECK r4, 0x0F
        orr r4, r3, #0x0F
        CHECK r4, 0xFF
        bic r4, r3, #0x30
        CHECK r4, 0xC0
        mvn r4, #0
        CHECK r4, 0xFFFFFFFF
        SETFLAGS FLAG_C
        ands r4, r3, #0xFF000000        @ rotated immediate: carry = bit 31 of it
        FLAGS FLAG_Z | FLAG_C
        SETFLAGS FLAG_C
        ands r4, r3, #0x0F              @ unrotated immediate keeps C
        FLAGS FLAG_Z | FLAG_C
        tst r3, #0x10
        FLAGS FLAG_C
        teq r3, #0xF0
        FLAGS FLAG_Z | FLAG_C

        @ ---- register-specified shifts
        ldr r1, =0x80000001
        mov r5, #0
        SETFLAGS FLAG_C
        movs r2, r1, lsl r5             @ amount 0: value and C kept
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0x80000001
        mov r5, #32
        movs r2, r1, lsl r5             @ 32: 0, carry = bit 0
        FLAGS FLAG_Z | FLAG_C
        CHECK r2, 0
        mov r5, #33
        movs r2, r1, lsl r5             @ over 32: 0, carry 0
        FLAGS FLAG_Z
        mov r5, #32
        movs r2, r1, lsr r5
        FLAGS FLAG_Z | FLAG_C
        mov r5, #40
        movs r2, r1, asr r5
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0xFFFFFFFF
        mov r5, #64
        movs r2, r1, ror r5             @ multiple of 32: value kept, carry = bit 31
        FLAGS FLAG_N | FLAG_C
        CHECK r2, 0x80000001
        mov r5, #0x104                  @ only the low byte counts: 4
        movs r2, r1, ror r5
        FLAGS 0
        CHECK r2, 0x18000000

        @ ---- arithmetic and its flags
        mov r0, #1
        subs r1, r0, #1
        FLAGS FLAG_Z | FLAG_C
        subs r1, r0, #2
        FLAGS FLAG_N
        CHECK r1, 0xFFFFFFFF
        ldr r0, =0x7FFFFFFF
        adds r1, r0, #1
        FLAGS FLAG_N | FLAG_V
        mvn r0, #0
        adds r1, r0, #1
        FLAGS FLAG_Z | FLAG_C
        SETFLAGS FLAG_C
        adcs r1, r0, #0
        FLAGS FLAG_Z | FLAG_C
        CHECK r1, 0
        SETFLAGS 0
        mov r0, #5
        sbcs r1, r0, #2                 @ 5 - 2 - 1
        FLAGS FLAG_C
        CHECK r1, 2
        rsbs r1, r0, #3
        FLAGS FLAG_N
        CHECK r1, 0xFFFFFFFE
        SETFLAGS 0
        rscs r1, r0, #10                @ 10 - 5 - 1
        FLAGS FLAG_C
        CHECK r1, 4
        ldr r0, =0x80000000
        cmp r0, #1
        FLAGS FLAG_C | FLAG_V
        cmn r0, r0
        FLAGS FLAG_Z | FLAG_C | FLAG_V
        SETFLAGS FLAG_N
        add r1, r0, r0                  @ no S: flags stay
        FLAGS FLAG_N

        @ ---- R15 as an operand
here1:  add r0, pc, #0
        ldr r1, =here1 + 8
        CHECKR r0, r1
        mov r1, #0
        mov r2, #0
here2:  add r0, pc, r1, lsl r2          @ register shift: PC reads 12 ahead
        ldr r1, =here2 + 12
        CHECKR r0, r1
        @ writing PC with a data operation branches
        adr r1, target1
        mov pc, r1
        b fail
target1:
        add pc, pc, #4                  @ skips two instructions
        b fail
        b fail
        @ conditions: each of the 14 conditions against chosen flags
        SETFLAGS FLAG_Z | FLAG_C
        mov r0, #0
        addeq r0, r0, #1
        addne r0, r0, #0x100
        addcs r0, r0, #1
        addcc r0, r0, #0x100
        addhi r0, r0, #0x100
        addls r0, r0, #1
        addmi r0, r0, #0x100
        addpl r0, r0, #1
        addvs r0, r0, #0x100
        addvc r0, r0, #1
        addge r0, r0, #1
        addlt r0, r0, #0x100
        addgt r0, r0, #0x100
        addle r0, r0, #1
        CHECK r0, 7
        SETFLAGS FLAG_N
        mov r0, #0
        addlt r0, r0, #1
        addge r0, r0, #0x100
        addgt r0, r0, #0x100
        addle r0, r0, #1
        addhi r0, r0, #0x100
        CHECK r0, 2

        @ ---- PSR transfers
        mrs r0, cpsr
        and r0, r0, #0x1F
        CHECK r0, SVC
        SETFLAGS 0
        msr cpsr_f, #0xF0000000
        FLAGS 0xF0000000
        mrs r0, cpsr
        bic r0, r0, #0x1F               @ mode bits 0
        msr cpsr_fc, r0                 @ bit 4 is forced on: mode 0x10 (User)
        mrs r1, cpsr
        and r1, r1, #0x1F
        CHECK r1, USR
        msr cpsr_c, #SVC                @ ignored in User mode
        mrs r1, cpsr
        and r1, r1, #0x1F
        CHECK r1, USR
        msr cpsr_f, #0x40000000         @ flags may be written in User mode
        FLAGS FLAG_Z
        mrs r2, spsr                    @ no SPSR: reads the CPSR
        mrs r1, cpsr
        CHECKR r2, r1
        swi 1                           @ back to a privileged mode
        mrs r0, cpsr
        and r0, r0, #0x1F
        CHECK r0, SVC

        @ ---- multiplies
        mov r0, #3
        mov r1, #5
        SETFLAGS FLAG_C | FLAG_V
        muls r2, r0, r1
        .if V5 == 0
        FLAGS FLAG_V                    @ the array leaves C clear
        .else
        FLAGS FLAG_C | FLAG_V           @ C kept
        .endif
        CHECK r2, 15
        .if V5 == 0
        ldr r0, =0x80000000
        SETFLAGS 0
        muls r2, r0, r0
        FLAGS FLAG_Z | FLAG_C           @ the array's carry
        .else
        ldr r0, =0x80000000
        SETFLAGS FLAG_C
        muls r2, r0, r0
        FLAGS FLAG_Z | FLAG_C           @ C kept
        SETFLAGS 0
        muls r2, r0, r0
        FLAGS FLAG_Z
        .endif
        mov r0, #7
        mov r1, #6
        mov r3, #100
        mla r2, r0, r1, r3
        CHECK r2, 142
        ldr r0, =0x12345678
        ldr r1, =0x9ABCDEF0
        umull r2, r3, r0, r1
        CHECK r2, 0x242D2080
        CHECK r3, 0x0B00EA4E
        SETFLAGS 0
        smulls r2, r3, r0, r1
        .if V5 == 0
        FLAGS FLAG_N | FLAG_C
        .else
        FLAGS FLAG_N
        .endif
        CHECK r2, 0x242D2080
        CHECK r3, 0xF8CC93D6
        mvn r2, #0
        mvn r3, #0
        mvn r0, #0
        SETFLAGS 0
        umlals r2, r3, r0, r0
        .if V5 == 0
        FLAGS FLAG_N | FLAG_C
        .else
        FLAGS FLAG_N
        .endif
        CHECK r2, 0
        CHECK r3, 0xFFFFFFFE
        mov r2, #1
        mov r3, #0
        mvn r0, #0
        mov r1, #2
        smlal r2, r3, r0, r1            @ 1 + (-1 * 2)
        CHECK r2, 0xFFFFFFFF
        CHECK r3, 0xFFFFFFFF

        @ ---- the ARMv5 count-leading-zeros encoding
        mov r0, #0
        ldr r1, =0x00F00000
        SETFLAGS 0
        .word 0xE16F0F11                @ CLZ r0, r1
        FLAGS 0
        .if V5 == 0
        CHECK r0, 0                     @ a CMN without S: nothing changes
        .else
        CHECK r0, 8
        .endif
        PASS

swi_return:
        bx lr                           @ stays in Supervisor mode
        .ltorg
        HELPERS
