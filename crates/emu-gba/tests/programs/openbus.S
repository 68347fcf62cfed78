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

@ `mov r3, pc` reads the address two instructions on: the read itself.
.macro read_arm op, address
    mov r3, pc
    ldr r1, =\address
    \op r0, [r1]
    stmia r10!, {r0, r3}
.endm

reads:
    push {lr}
    read_arm ldr, 0x10000000
    read_arm ldrh, 0x10000002
    read_arm ldrb, 0x10000003
    read_arm ldr, 0xFFFFFFF0
    read_arm ldr, 0x00004000
    read_arm ldrh, 0x01000002
    read_arm ldrb, 0x00004001
    @ A jump into unmapped memory runs the opcode fetched last, again and again: the `bx lr`.
    ldr r1, =0x10000000
    bl 1f
    b 2f
1:  bx r1
    mov r0, r0
    bx lr
2:  ldr r0, =0x600D
    adr r3, 1b
    stmia r10!, {r0, r3}

    mov r6, r10
    adr r0, thumb_reads + 1
    mov lr, pc
    bx r0
    pop {lr}
    bx lr
    .ltorg

    .thumb
@ In Thumb `mov r3, pc` reads its own address + 4, word-aligned here: the read two on.
.macro read_thumb op, address
    .align 2
    mov r3, pc
    ldr r1, =\address
    \op r0, [r1]
    stmia r6!, {r0, r3}
.endm

thumb_reads:
    read_thumb ldr, 0x10000000
    read_thumb ldrh, 0x10000002
    read_thumb ldrb, 0x10000003
    read_thumb ldr, 0xFFFFFFF0
    read_thumb ldr, 0x00004000
    read_thumb ldrh, 0x01000002
    read_thumb ldrb, 0x00004001
    mov r5, lr
    ldr r1, =0x10000001
    bl 4f
    b 5f
4:  bx r1
    mov r0, r0
    bx lr
5:  ldr r0, =0x600D
    mov r3, pc
    sub r3, #(5b + 6 - 4b)
    stmia r6!, {r0, r3}
    bx r5
    .align 2
    .ltorg
    .arm
    .align 2
block_end:
