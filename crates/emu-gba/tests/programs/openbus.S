@ Reads of unmapped memory (past the BIOS below 0x02000000, and from 0x10000000 up) and a jump
@ into it, from ARM and Thumb code, run once from Game Pak ROM and once from a copy in internal
@ work RAM. Each read leaves a record of two words: the value read and the address of the reading
@ instruction; each jump leaves 0x600D and the address of its branch once it came back. ARM
@ records start at the results pointer, Thumb records 64 bytes further on. Results of the ROM run
@ at 0x03004000, of the work RAM run at 0x03004100. Then a read right after a DMA (its value at
@ 0x03004200) and one after ordinary code (a record at 0x03004204); 0x0300003C = 1 when done.
#include "header.inc"
    ldr r10, =0x03004000
    bl reads
    ldr r0, =block_start
    ldr r1, =0x03000100
    ldr r2, =block_end
copy:
    ldr r3, [r0], #4
    str r3, [r1], #4
    cmp r0, r2
    blo copy
    ldr r10, =0x03004100
    ldr r0, =0x03000100          @ reads, in the copy
    mov lr, pc
    bx r0
    @ DMA 3 moves one word from work RAM; it starts during the next fetch from ROM and runs
    @ before the read, the first access after it.
    ldr r0, =0xD0A7D0A7
    ldr r2, =0x03000000
    str r0, [r2]
    ldr r4, =0x040000D4
    str r2, [r4]
    add r5, r2, #0x10
    str r5, [r4, #4]
    ldr r5, =0x84000001
    ldr r1, =0x01000000
    str r5, [r4, #8]
    ldr r0, [r1]
    mov r3, pc
    mov r0, r0
    ldr r2, [r1]
    ldr r10, =0x03004200
    stmia r10!, {r0, r2, r3}
    mov r0, #1
    ldr r1, =0x0300003C
    str r0, [r1]
done:
    b done
    .ltorg

@ From here to block_end the code runs wherever it is copied: nothing absolute but data addresses.
    .align 2
block_start:

@ One read, its record at \results. `mov r3, pc` reads the address two instructions on (ARM: its
@ own + 8; Thumb: its own + 4), the read itself.
.macro read op, address, results
    .align 2
    mov r3, pc
    ldr r1, =\address
    \op r0, [r1]
    stmia \results!, {r0, r3}
.endm

.macro all_reads results
    read ldr, 0x10000000, \results
    read ldrh, 0x10000002, \results
    read ldrb, 0x10000003, \results
    read ldr, 0xFFFFFFF0, \results
    read ldr, 0x00004000, \results
    read ldrh, 0x01000002, \results
    read ldrb, 0x00004001, \results
.endm

@ A jump into unmapped memory runs the opcode fetched last, again and again: the `bx lr`, which
@ comes back with R0 = 0x600D. \at names the branch.
.macro jump target, at
    ldr r1, =\target
    bl 1f
    b 2f
\at:
1:  bx r1
    mov r0, r0
    bx lr
2:  ldr r0, =0x600D
.endm

reads:
    push {lr}
    all_reads r10
    jump 0x10000000, arm_jump
    adr r3, arm_jump
    stmia r10!, {r0, r3}

    mov r6, r10
    adr r0, thumb_reads + 1
    mov lr, pc
    bx r0
    pop {lr}
    bx lr
    .ltorg

    .thumb
thumb_reads:
    all_reads r6
    mov r5, lr
    jump 0x10000001, thumb_jump
    mov r3, pc
    sub r3, #(. + 2 - thumb_jump)
    stmia r6!, {r0, r3}
    bx r5
    .align 2
    .ltorg
    .arm
    .align 2
block_end:
