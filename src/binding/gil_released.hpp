// The interpreter lock given up for a stretch of C++ work that touches no Python object, so that
// the interpreter's other threads run meanwhile; taken back when the stretch ends, also by an
// exception.
#pragma once

#include <Python.h>

namespace marlune::python {

class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    ~GilReleased() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs `work` without the interpreter lock and returns its result.
template <class Work>
auto without_gil(Work&& work) {
    const GilReleased released;
    return work();
}

}  // namespace marlune::python
