/* The sample application, linked at its load address (the app section's
   sram_offs): code and read-only data, which the loader copies there from
   flash, then zeroed data and the stack, which the application sets up. */
OUTPUT_ARCH(riscv)
ENTRY(_app_entry)

MEMORY {
    APPRAM (rwx) : ORIGIN = 0x80400000, LENGTH = 8M
}

SECTIONS {
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } > APPRAM
    .rodata : ALIGN(8) {
        *(.rodata .rodata.* .srodata .srodata.*)
    } > APPRAM
    .data : ALIGN(8) {
        *(.data .data.* .sdata .sdata.*)
    } > APPRAM
    .bss (NOLOAD) : ALIGN(8) {
        __app_bss_start = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(8);
        __app_bss_end = .;
    } > APPRAM
    .stack (NOLOAD) : ALIGN(16) {
        . += 4K;
        __app_stack_top = .;
    } > APPRAM
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note.*) }
}
