#include "runtime/stack.h"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

Rt_KnownStack Rt_KnownStacks[Rt_KnownStackCount];

// The headroom: an eighth of the thread's stack, at least 64 KiB and at
// most 1 MiB, and never more than a quarter of a small stack, which would
// otherwise refuse the first call.  One level of main -> callee -> main
// takes a few KiB (more under the sanitizers); the rest is for what the
// callee at the deepest level runs before it calls again, and for raising
// and unwinding.
static uintptr_t headroom(uintptr_t size) {
    const uintptr_t least = uintptr_t{64} << 10, most = uintptr_t{1} << 20;
    const uintptr_t eighth = size / 8;
    const uintptr_t room = eighth < least ? least : eighth > most ? most : eighth;
    return room < size / 4 ? room : size / 4;
}

// Reads one hexadecimal number at *p, moving past it.
static uintptr_t read_hex(const char *&p, const char *end) {
    uintptr_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else break;
        value = value << 4 | uintptr_t(digit);
    }
    return value;
}

// The kernel's list of this process's mappings tells which one holds the
// stack pointer.  A thread that the C library started has its stack in a
// mapping of its own, above a guard page that is a mapping apart: the
// mapping's start is the thread's lowest usable address.  The main thread's
// stack ("[stack]") grows on demand, up to the stack size limit below its
// top, and never into the gap the kernel keeps above the mapping below it.
// Not pthread_getattr_np: glibc 2.32 gave it a symbol version of its own,
// which would raise the oldest glibc the library runs on.  (Read with
// open and read, as the list holds no more than its lines; each read is
// made of whole lines only by chance, so a line is kept across reads.)
static bool find_bounds(uintptr_t here, uintptr_t *low, uintptr_t *high) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t kept = 0;
    uintptr_t previous_end = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = read(fd, buffer + kept, sizeof buffer - kept);
        if (got <= 0) break;
        const char *p = buffer, *end = buffer + kept + size_t(got);
        for (;;) {
            const char *line_end = p;
            while (line_end < end && *line_end != '\n') ++line_end;
            if (line_end == end) break;
            const char *q = p;
            const uintptr_t start = read_hex(q, line_end);
            ++q;  // '-'
            const uintptr_t stop = read_hex(q, line_end);
            if (start <= here && here < stop) {
                const bool main_stack = line_end - p >= 7 && memcmp(line_end - 7, "[stack]", 7) == 0;
                *high = stop;
                *low = start;
                if (main_stack) {
                    struct rlimit limit;
                    const uintptr_t gap = uintptr_t{1} << 20;
                    uintptr_t lowest = previous_end + gap;
                    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        limit.rlim_cur < stop && stop - limit.rlim_cur > lowest) {
                        lowest = stop - uintptr_t(limit.rlim_cur);
                    }
                    if (lowest < start) *low = lowest;
                }
                found = true;
                break;
            }
            previous_end = stop;
            p = line_end + 1;
        }
        if (found) break;
        kept = size_t(end - p);
        if (kept == sizeof buffer) break;  // a line longer than the buffer
        memmove(buffer, p, kept);
    }
    close(fd);
    return found;
}

const Rt_KnownStack &Rt_FindStack(pthread_t thread, uintptr_t here) {
    Rt_KnownStack &entry = Rt_KnownStackOf(thread);
    uintptr_t low = 0, high = 0;
    if (find_bounds(here, &low, &high) && high > low) {
        entry = Rt_KnownStack{thread, low, high, low + headroom(high - low)};
    } else {
        // Bounds that cannot be found (no /proc) guard nothing on this
        // thread, and are not looked for again.
        entry = Rt_KnownStack{thread, 0, UINTPTR_MAX, 0};
    }
    return entry;
}

int Rt_RaiseStackExhausted() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return -1;
}
