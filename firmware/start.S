# Entry of the firmware: QEMU starts every hart at the ELF's entry with its
# hart id in a0. Hart 0 (the E51) runs the loader; the others are parked.
#
# loader_enter(mode) starts the loader afresh on hart 0, whoever calls it:
# interrupts off, a new stack, .bss zeroed (the loader keeps no initialised
# data, so this is the state QEMU loaded), then firmware_main(mode). Power-up
# enters with mode 0, a REBOOT request with 0 too, an application that heard a
# host's SYNC with 1, and a trap in an application with 2 (through
# loader_trap, which the loader installs before it starts one).
    .section .text.start, "ax"
    .globl _start
_start:
    csrr    t0, mhartid
    bnez    t0, park
    li      a0, 0
    j       loader_enter
park:
    wfi
    j       park

    .globl loader_enter
loader_enter:
    csrci   mstatus, 8
    csrw    mie, zero
    mv      s0, a0
    la      sp, __stack_top
    la      t0, __bss_start
    la      t1, __bss_end
1:  bgeu    t0, t1, 2f
    sd      zero, 0(t0)
    addi    t0, t0, 8
    j       1b
2:  mv      a0, s0
    call    firmware_main
    j       park

    .globl loader_trap
    .align  2
loader_trap:
    li      a0, 2
    j       loader_enter
