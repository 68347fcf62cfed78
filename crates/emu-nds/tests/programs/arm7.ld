ENTRY(_start)
SECTIONS {
  . = 0x03800000;
  .text : { KEEP(*(.crt0)) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
