/* The firmware in the board's RAM: QEMU loads the ELF at its link address.
   Code and read-only data first, then data, zeroed data and the stack. */
OUTPUT_ARCH(riscv)
ENTRY(_start)

MEMORY {
    RAM (rwx) : ORIGIN = 0x80000000, LENGTH = 128M
}

STACK_SIZE = 6K;

SECTIONS {
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    } > RAM
    .rodata : ALIGN(8) {
        *(.rodata .rodata.* .srodata .srodata.*)
    } > RAM
    .data : ALIGN(8) {
        *(.data .data.* .sdata .sdata.*)
    } > RAM
    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM
    .stack (NOLOAD) : ALIGN(16) {
        __stack_bottom = .;
        . += STACK_SIZE;
        __stack_top = .;
    } > RAM
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note.*) }
}
/* The loader starts again by zeroing .bss alone (start.S, loader_enter):
   initialised data would keep what a previous run left in it. */
ASSERT(SIZEOF(.data) == 0, "the loader must keep no initialised data")
