// An owning reference to a Python object, for C++ code at API boundaries,
// and the hand-over of a reference to a helper that takes it over.
//
// Ownership is said where the reference is made: Ref::steal wraps a new
// reference the caller already owns, Ref::borrow takes one of its own.  The
// destructor releases; release() hands the reference back out to C.
#pragma once

#include "runtime/python.h"

// A reference on its way to a helper that takes it over (that steals it,
// in the interpreter's words).  Only Rt_Give, which empties the caller's
// raw pointer, and Ref::give make one: a helper that steals an argument
// says so with this type, a raw pointer does not convert to it, and so each
// hand-over is written at the call.  One pointer wide, passed as one.
class Rt_Stolen {
public:
    // The reference, now the receiver's to release.
    PyObject *take() const noexcept { return ptr_; }

private:
    explicit Rt_Stolen(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_;
    friend Rt_Stolen Rt_Give(PyObject *&held) noexcept;
    friend class Ref;
};

// Hands over the reference that `held` owns; `held` is empty afterwards.
inline Rt_Stolen Rt_Give(PyObject *&held) noexcept {
    PyObject *p = held;
    held = nullptr;
    return Rt_Stolen(p);
}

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
    static Ref steal(Rt_Stolen handed) noexcept { return Ref(handed.take()); }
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
    // Hands the reference over to a helper that takes it over.
    Rt_Stolen give() noexcept { return Rt_Stolen(release()); }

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
