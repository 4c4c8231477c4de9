// The C stack of the calling thread, and the guard that turns its
// exhaustion into RecursionError.
//
// Every call of one of our functions runs on the C stack, and a callee that
// calls it again (main -> a Python callee -> main) nests C frames that the
// interpreter's recursion limit does not always bound: from 3.11 plain
// Python calls use no C stack of their own, so a limit that the plain source
// survives (sys.setrecursionlimit(10**6), a small threading.stack_size) can
// exhaust it.  The guard compares the stack pointer with the thread's lowest
// usable address plus a headroom that one level of such nesting and the
// unwinding of the error fit in.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "runtime/python.h"

// The bounds of one thread's stack as the guard keeps them: the thread,
// the stack's lowest usable address and its top, and the floor below which
// a call raises (the lowest address plus the headroom).  Kept in a small
// table indexed by the thread (not in thread-local storage, which would make
// the library depend on the dynamic loader's symbols as well); an entry
// answers only for its own thread with the stack pointer inside its bounds,
// so that a thread that reuses another's id on another stack looks its
// bounds up again.  The guard runs with the interpreter's lock held.
struct Rt_KnownStack {
    pthread_t thread;
    uintptr_t low, top, floor;
};
constexpr unsigned Rt_KnownStackCount = 64;
extern Rt_KnownStack Rt_KnownStacks[Rt_KnownStackCount];

static inline Rt_KnownStack &Rt_KnownStackOf(pthread_t thread) {
    const uintptr_t id = uintptr_t(thread);
    return Rt_KnownStacks[((id >> 12) ^ (id >> 21)) % Rt_KnownStackCount];
}

// The entry of the calling thread, its bounds found anew (floor 0 when they
// cannot be: the guard then never raises on that thread).
const Rt_KnownStack &Rt_FindStack(pthread_t thread, uintptr_t here);

// Raises RecursionError; -1.
int Rt_RaiseStackExhausted();

// 0 while the C stack has room for a call; -1 with RecursionError set.
static inline int Rt_CheckStackHeadroom() {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const pthread_t thread = pthread_self();
    const Rt_KnownStack *known = &Rt_KnownStackOf(thread);
    if (!(pthread_equal(known->thread, thread) && known->low <= here && here < known->top)) {
        known = &Rt_FindStack(thread, here);
    }
    return here < known->floor ? Rt_RaiseStackExhausted() : 0;
}
