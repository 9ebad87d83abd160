// Threads of the system's own that do work in the background. They start with every signal
// blocked, so that a signal always reaches a thread that waits for it (the interpreter's main
// thread in its select), never one of these, which would only repeat its interrupted read.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace marlune {

// Starts `work` on a new thread with every signal blocked; the thread is asked to stop and
// joined when the returned object goes away.
std::jthread start_background_thread(std::function<void(std::stop_token)> work);

// Lowers the calling thread's scheduling priority a little (a higher nice value), so that work
// in the foreground keeps its pace on a machine with few cores. Failure is harmless and ignored.
void lower_own_priority() noexcept;

}  // namespace marlune
