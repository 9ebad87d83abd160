// A C++ value living inside a Python object, with the bookkeeping for the two rules that guard it:
//
// Thread rule: an instance belongs to the thread that created it. A call from another thread is
// an internal fault "{type path} is unsendable, but sent to another thread"; destruction on
// another thread reports a RuntimeError to sys.unraisablehook and leaves the value unreleased.
//
// Access rule: a call holds the instance shared or exclusively for its whole length. Shared
// while held exclusively: RuntimeError "Already mutably borrowed"; exclusive while held at all:
// RuntimeError "Already borrowed". (Only Python code run in the middle of a call, such as an
// argument's __index__, can meet a held instance: every call runs under the interpreter lock.)
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "binding/python_error.hpp"
#include "platform/thread_token.hpp"

namespace marlune::python {

enum class Access { shared, exclusive };

// How the binding layer knows a class: its type object and the path that names it in messages.
struct ClassIdentity {
    PyTypeObject* type;
    const char* type_path;  // e.g. "_pelmora::Pelmora"
};

// 0: free; n > 0: n shared holders; -1: one exclusive holder.
class AccessCount {
public:
    // Throws PythonErrorSet (RuntimeError) when the access conflicts with the holders.
    void acquire(Access access);
    void release(Access access) noexcept { count_ = access == Access::exclusive ? 0 : count_ - 1; }

private:
    std::intptr_t count_ = 0;
};

// Internal fault unless the calling thread is `owner`.
void check_owner_thread(std::uint64_t owner, const char* type_path);

// Reports the foreign-thread destruction of an instance to sys.unraisablehook, leaving any
// pending exception as it was.
void report_foreign_destruction(const char* type_path) noexcept;

// Leaves `object` allocated for good, and with it the value inside and all that the value owns;
// a leak checker (LeakSanitizer) is told that this is deliberate.
void keep_unreleased(PyObject* object) noexcept;

// TypeError "'{qualname}' object cannot be converted to '{target}'" unless `object` is an
// instance of `type`.
void check_instance_of(PyObject* object, PyTypeObject* type);

template <class T>
struct Instance {
    PyObject_HEAD AccessCount access;
    std::uint64_t owner;  // the creating thread's token (see thread_token.hpp)
    alignas(T) std::byte storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// One call's hold of an instance; gives it back on every path out of the call.
template <class T>
class Borrow {
public:
    Borrow(Instance<T>& instance, Access access) : instance_(instance), access_(access) {
        instance_.access.acquire(access_);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { instance_.access.release(access_); }

    T& operator*() const noexcept { return instance_.value(); }
    T* operator->() const noexcept { return &instance_.value(); }

private:
    Instance<T>& instance_;
    Access access_;
};

// Takes `self` for a call: type check, thread rule, then access rule.
template <class T>
Borrow<T> take(PyObject* self, const ClassIdentity& identity, Access access) {
    check_instance_of(self, identity.type);
    auto& instance = *reinterpret_cast<Instance<T>*>(self);
    check_owner_thread(instance.owner, identity.type_path);
    return Borrow<T>(instance, access);
}

// Allocates an instance of `type` (its tp_alloc) owned by the calling thread and moves `value`
// into it. On failure `value` is left to its owner and PythonErrorSet is thrown.
template <class T>
PyObject* create_instance(PyTypeObject* type, T&& value) {
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = allocate(type, 0);
    if (object == nullptr) throw PythonErrorSet{};
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    new (&instance->access) AccessCount();
    instance->owner = current_thread_token();
    new (instance->storage) T(std::move(value));
    return object;
}

// The deallocator: releases the value on its owner thread, frees the object and drops the
// instance's reference to its heap type. On any other thread the object and its value are
// deliberately left unreleased (see above).
template <class T>
void destroy_instance(PyObject* object, const char* type_path) noexcept {
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    if (instance->owner != current_thread_token()) {
        report_foreign_destruction(type_path);
        keep_unreleased(object);
        return;
    }
    instance->value().~T();
    PyTypeObject* type = Py_TYPE(object);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(object);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace marlune::python
