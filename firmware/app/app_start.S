# Entry of the sample application: the loader calls its first byte with the
# image index, the unit id and the way back (app_entry.h) in a0..a2. It takes
# its own stack, zeroes its .bss and runs app_main with the same arguments.
    .section .text.entry, "ax"
    .globl _app_entry
_app_entry:
    mv      s0, a0
    mv      s1, a1
    mv      s2, a2
    la      sp, __app_stack_top
    la      t0, __app_bss_start
    la      t1, __app_bss_end
1:  bgeu    t0, t1, 2f
    sd      zero, 0(t0)
    addi    t0, t0, 8
    j       1b
2:  mv      a0, s0
    mv      a1, s1
    mv      a2, s2
    call    app_main
3:  wfi
    j       3b
