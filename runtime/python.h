// The one header that includes <Python.h>; every other file includes this
// one, so the include order (Python.h before any system header, as its
// documentation asks) can never differ between files.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>
#include <structmember.h>

// Python.h defines these for C; none of our code wants them as macros.
#ifdef min
#undef min
#endif
#ifdef max
#undef max
#endif

#include "runtime/compat.h"
