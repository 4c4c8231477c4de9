"""Shared helpers of the function-object tests.

The calling-convention bits are the interpreter's own (methodobject.h); the
binding flags are those of runtime/function.h.  The fixtures of these
tests (vemro, main, probe_globals) are in conftest.py.
"""

METH_VARARGS = 0x01
METH_KEYWORDS = 0x02
METH_NOARGS = 0x04
METH_O = 0x08
METH_CLASS = 0x10
METH_STATIC = 0x20
METH_COEXIST = 0x40
METH_FASTCALL = 0x80
KEYWORDS = METH_VARARGS | METH_KEYWORDS

RT_FUNC_STATIC = 0x01
RT_FUNC_CLASSMETHOD = 0x02
RT_FUNC_TYPE_METHOD = 0x04

# The attributes that a function object keeps, each as it is read; the
# lazily made ones are filled by reading them.
KEPT_ATTRIBUTES = ("__name__", "__qualname__", "__doc__", "__dict__", "__module__",
                   "__defaults__", "__kwdefaults__", "__annotations__")

