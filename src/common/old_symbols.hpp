// Binds a C library function to its first symbol version, which every glibc
// has, instead of the default one of the glibc the code is built on, so that
// the extensions load on older systems too. Used at file scope.
#pragma once

#if defined(__GLIBC__) && defined(__x86_64__)
#define KELPRA_OLD_GLIBC_SYMBOL(name, old) __asm__(".symver " #name "," #old "@GLIBC_2.2.5")
#elif defined(__GLIBC__) && defined(__aarch64__)
#define KELPRA_OLD_GLIBC_SYMBOL(name, old) __asm__(".symver " #name "," #old "@GLIBC_2.17")
#else
#define KELPRA_OLD_GLIBC_SYMBOL(name, old) static_assert(true)
#endif

// The libm functions exp and log: glibc 2.29 gave them new versions, the same
// functions without the old error-reporting wrapper, which changes no result.
#define KELPRA_OLD_LIBM(name) KELPRA_OLD_GLIBC_SYMBOL(name, name)
