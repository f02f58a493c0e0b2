// Switches the instruction set on for the functions between
// KELPRA_TARGET_BEGIN("isa") and KELPRA_TARGET_END, in one file only: the
// rest of the program keeps the baseline, and a CPU without the instruction
// set never runs those functions (kernels.hpp chooses at run time).
//
// Standard headers must be included before the region, so that no inline
// function they define is compiled for the instruction set.
#pragma once

#define KELPRA_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define KELPRA_TARGET_BEGIN(isa) \
  KELPRA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KELPRA_TARGET_END KELPRA_PRAGMA(clang attribute pop)
#else
#define KELPRA_TARGET_BEGIN(isa) KELPRA_PRAGMA(GCC push_options) KELPRA_PRAGMA(GCC target(isa))
#define KELPRA_TARGET_END KELPRA_PRAGMA(GCC pop_options)
#endif
