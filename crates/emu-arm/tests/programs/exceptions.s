@ Exception entries and returns, register banking and the IRQ line.
        .include "common.inc"
        .equ DATA, 0x00100000
        .arm
        .global _start
        VECTORS undef=on_undefined, swi=on_swi, irq=on_irq
_start:
        @ ---- banking: give each mode its own SP and LR
        ldr r9, =DATA
        MODE FIQ
        ldr sp, =0xF1000000
        ldr lr, =0xF1000001
        mov r8, #0x81
        mov r12, #0x8C
        MODE IRQ
        ldr sp, =0x12000000
        ldr lr, =0x12000001
        MODE ABT
        ldr sp, =0x17000000
        MODE UND
        ldr sp, =0x1B000000
        MODE SYS
        ldr sp, =0x1F000000
        ldr lr, =0x1F000001
        mov r8, #0x08
        mov r12, #0x0C
        MODE SVC
        ldr sp, =0x13000000
        CHECK r8, 0x08                  @ R8-R12 shared outside FIQ
        MODE IRQ
        CHECK sp, 0x12000000
        CHECK lr, 0x12000001
        CHECK r8, 0x08
        MODE FIQ
        CHECK sp, 0xF1000000
        CHECK r8, 0x81
        CHECK r12, 0x8C
        MODE USR
        CHECK sp, 0x1F000000            @ User and System share R13/R14
        CHECK lr, 0x1F000001
        CHECK r12, 0x0C
        swi 7                           @ back to Supervisor
        CHECK r0, 7
        CHECK sp, 0x13000000
        mrs r0, spsr
        and r0, r0, #0x1F
        CHECK r0, USR                   @ the SPSR kept the User CPSR

        @ ---- SWI entry state and return
        SETFLAGS FLAG_Z | FLAG_C
swi_here:
        swi 0x42
        FLAGS FLAG_Z | FLAG_C           @ restored by MOVS PC, LR
        CHECK r0, 0x42
        ldr r1, =swi_here + 4
        CHECKR r2, r1                   @ R14_svc = SWI + 4
        CHECK r3, 0x600000D3            @ SPSR seen by the handler
        CHECK r4, 0x600000D3            @ inside the handler: flags and F kept, I set, T clear

        @ ---- undefined instruction
        mov r0, #0
undef_here:
        .word 0xE7F000F0
        CHECK r0, 0xDD
        ldr r1, =undef_here + 4
        CHECKR r2, r1
        .word 0xEC100100                @ a coprocessor transfer: undefined on both models
        CHECK r0, 0xDD
        .if V5 == 0
        mov r0, #0
        mcr p15, 0, r0, c1, c0, 0       @ no coprocessors on ARMv4T
        CHECK r0, 0xDD
        .endif

        @ ---- IRQ: masked, then taken
        ldr r8, =PORT
        mov r0, #1
        str r0, [r8, #0x10]             @ raise the line with I set
        mov r5, #0
        add r5, r5, #1
        add r5, r5, #1
        CHECK r5, 2                     @ nothing taken while masked
        mrs r0, cpsr
        bic r0, r0, #0x80
        mov r6, #0
irq_enable:
        msr cpsr_c, r0                  @ the IRQ is taken before the next instruction
        add r6, r6, #1                  @ runs after the return
        CHECK r6, 1
        CHECK r7, 0x99                  @ handler ran
        ldr r1, =irq_enable + 8
        CHECKR r2, r1                   @ R14_irq = next instruction + 4
        @ IRQ from Thumb state
        mov r7, #0
        mov r0, #1
        str r0, [r8, #0x10]
        adr r0, thumb_irq + 1
        bx r0
        .thumb
        .align 2
        .thumb_func
thumb_irq:
        movs r6, #5
        adds r6, #1
        adr r0, thumb_irq_done
        bx r0
        .arm
        .align 2
thumb_irq_done:
        CHECK r7, 0x99
        mrs r0, cpsr
        orr r0, r0, #0x80
        msr cpsr_c, r0

        @ ---- MOVS PC in User mode only branches
        MODE USR
        adr lr, user_target
        SETFLAGS FLAG_N
        movs pc, lr
        b fail
user_target:
        mrs r0, cpsr
        and r0, r0, #0x1F
        CHECK r0, USR
        swi 0
        PASS

on_swi:
        mrs r3, spsr
        mrs r4, cpsr
        mov r2, lr
        ldr r0, [lr, #-4]
        bic r0, r0, #0xFF000000
        movs r1, #0                     @ clobber the flags; the return restores them
        cmp r0, #0x42
        movseq pc, lr
        cmp r0, #7
        bxne lr                         @ SWI 0: stay in Supervisor (no CPSR restore)
        bx lr
on_undefined:
        mov r2, lr
        mov r0, #0xDD
        movs pc, lr
on_irq:
        mov r7, #0x99
        mov r2, lr
        ldr r11, =PORT
        mov r10, #0
        str r10, [r11, #0x10]           @ acknowledge: drop the line
        subs pc, lr, #4

        .ltorg
        HELPERS
