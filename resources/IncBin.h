// KVB_INCBIN(sym, path): carries the file at `path` (a string literal known at build time) byte for
// byte in the read-only data of the module, between the hidden labels kvbres_<sym> and
// kvbres_<sym>_end. Use it at namespace scope of one source file per module.
#pragma once

#define KVB_INCBIN(sym, path)                                         \
  asm(".pushsection .rodata.kvbres,\"a\",@progbits\n"                 \
      ".balign 16\n"                                                  \
      ".global kvbres_" #sym "\n.hidden kvbres_" #sym "\n"            \
      "kvbres_" #sym ":\n"                                            \
      ".incbin \"" path "\"\n"                                        \
      ".global kvbres_" #sym "_end\n.hidden kvbres_" #sym "_end\n"    \
      "kvbres_" #sym "_end:\n"                                        \
      ".popsection\n");                                               \
  extern "C" __attribute__((visibility("hidden"))) const unsigned char kvbres_##sym[]; \
  extern "C" __attribute__((visibility("hidden"))) const unsigned char kvbres_##sym##_end[];
