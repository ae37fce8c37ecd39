/* Preloaded into a program under test (LD_PRELOAD): opening the process's
   argument list (/proc/self/cmdline) fails with ENOMEM, as when the kernel
   has no memory left for it. Every other open goes through. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

/* Pointer types matching the variadic declarations, so each forwarded call passes the mode
   argument the way the real function expects it. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* An exact string match: a relative path, or the same file named through the process's number,
   still opens. Returns 1 with errno set, which the shims turn into -1. */
static int refused(const char* path)
{
    if (strcmp(path, "/proc/self/cmdline") != 0) return 0;
    errno = ENOMEM;
    return 1;
}

/* The mode argument exists only with O_CREAT or O_TMPFILE. */
#define MODE_OF(flags, mode)                                               \
    do {                                                                   \
        if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {       \
            va_list ap;                                                    \
            va_start(ap, flags);                                           \
            mode = va_arg(ap, int);                                        \
            va_end(ap);                                                    \
        }                                                                  \
    } while (0)

/* The mode is read before the refusal check, and 0 is passed when the flags carry none, where the
   real call does not use it. The real function is looked up with RTLD_NEXT on every call, under
   the very name being defined. */
#define OPEN_SHIM(name)                                                    \
    int name(const char* path, int flags, ...)                             \
    {                                                                      \
        int mode = 0;                                                      \
        MODE_OF(flags, mode);                                              \
        if (refused(path)) return -1;                                      \
        return ((open_fn)dlsym(RTLD_NEXT, #name))(path, flags, mode);      \
    }

/* dirfd is passed on untouched; the refusal looks at path alone, so only the absolute form is
   caught. */
#define OPENAT_SHIM(name)                                                  \
    int name(int dirfd, const char* path, int flags, ...)                  \
    {                                                                      \
        int mode = 0;                                                      \
        MODE_OF(flags, mode);                                              \
        if (refused(path)) return -1;                                      \
        return ((openat_fn)dlsym(RTLD_NEXT, #name))(dirfd, path, flags, mode); \
    }

/* Both the plain and the 64-bit names are replaced, since a program may call either. */
OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
