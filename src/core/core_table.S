/* The packed core table, built into the program as read-only data. CORE_TABLE_PATH is the
   absolute path of data/cores.bin, passed in by the build. */
    .section .rodata
    .balign 64
    .globl dorvik_core_table_start
    .hidden dorvik_core_table_start
    .type dorvik_core_table_start, @object
dorvik_core_table_start:
    .incbin CORE_TABLE_PATH
    .size dorvik_core_table_start, . - dorvik_core_table_start
    .globl dorvik_core_table_end
    .hidden dorvik_core_table_end
dorvik_core_table_end:

    /* No executable stack. */
    .section .note.GNU-stack,"",@progbits
