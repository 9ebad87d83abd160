// Thread identity for ownership rules. The C library hands a finished thread's id to the next
// new thread, so an owner recorded as a thread id could be taken over by a stranger; a token
// is never given out twice within the process.
#pragma once

#include <cstdint>

namespace marlune {

// Identifies no thread.
inline constexpr std::uint64_t no_thread_token = 0;

// The calling thread's token: taken from a process-wide counter on first use, then the same for
// the rest of the thread's life.
std::uint64_t current_thread_token() noexcept;

}  // namespace marlune
