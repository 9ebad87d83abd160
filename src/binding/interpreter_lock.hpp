// Long C++ work without the interpreter lock, so that the program's other Python threads run
// meanwhile.
#pragma once

#include <Python.h>

namespace marlune::python {

// Gives up the interpreter lock for its scope and takes it back when the scope ends, also when an
// exception leaves it. Nothing in the scope may touch a Python object, and the instance a method
// works on must be one that no other thread can reach (the thread rule, instance.hpp).
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : state_(PyEval_SaveThread()) {}
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
    ~InterpreterLockReleased() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace marlune::python
