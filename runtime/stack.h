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

#include <stdint.h>

#include "runtime/python.h"

// The address below which a call of ours raises RecursionError on this
// thread; 1 until the thread's bounds are known, 0 when they cannot be.
extern __thread uintptr_t Rt_StackFloor;

// Finds this thread's bounds and sets Rt_StackFloor; its new value.
uintptr_t Rt_FindStackFloor();

// Raises RecursionError; -1.
int Rt_RaiseStackExhausted();

// 0 while the C stack has room for a call; -1 with RecursionError set.
static inline int Rt_CheckStackHeadroom() {
    uintptr_t floor = Rt_StackFloor;
    if (floor == 1) floor = Rt_FindStackFloor();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here < floor ? Rt_RaiseStackExhausted() : 0;
}
