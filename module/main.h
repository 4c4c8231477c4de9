// The method definition of main: its name, argument wrapper, calling
// convention (positional tuple and keyword dictionary) and docstring.
#pragma once

#include "runtime/python.h"

extern PyMethodDef MainMethodDef;
