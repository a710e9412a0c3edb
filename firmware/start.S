# Entry of the firmware: QEMU starts every hart at the ELF's entry with its
# hart id in a0. Hart 0 (the E51) runs the firmware; the others are parked.
    .section .text.start, "ax"
    .globl _start
_start:
    csrr    t0, mhartid
    bnez    t0, park
    la      sp, __stack_top
    la      t0, __bss_start
    la      t1, __bss_end
1:  bgeu    t0, t1, 2f
    sd      zero, 0(t0)
    addi    t0, t0, 8
    j       1b
2:  call    firmware_main
park:
    wfi
    j       park
