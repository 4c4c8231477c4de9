// An owning reference to a Python object, for C++ code at API boundaries.
//
// Ownership is said where the reference is made: Ref::steal wraps a new
// reference the caller already owns, Ref::borrow takes one of its own.  The
// destructor releases; release() hands the reference back out to C.
#pragma once

#include "runtime/python.h"

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    PyObject *release() noexcept {
        PyObject *p = ptr_;
        ptr_ = nullptr;
        return p;
    }

    // Drops the reference; the field is empty before the old value goes, so
    // a finaliser run by the release never sees it.
    void reset() noexcept {
        PyObject *old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};
