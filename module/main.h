// The method definition of main: its name, argument wrapper, calling
// convention (the fast one with keywords: an array of arguments and the
// tuple of keyword names) and docstring.
#pragma once

#include "runtime/python.h"

extern PyMethodDef MainMethodDef;
