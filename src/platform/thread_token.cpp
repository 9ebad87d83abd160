/*
 * Numbers threads lazily from one process-wide counter.
 */
#include "platform/thread_token.hpp"

#include <atomic>

namespace marlune {

std::uint64_t current_thread_token() noexcept {
    static std::atomic<std::uint64_t> last_token{no_thread_token};
    thread_local std::uint64_t token = no_thread_token;
    // Relaxed order suffices because only uniqueness matters; the first token handed out is 1.
    if (token == no_thread_token) token = last_token.fetch_add(1, std::memory_order_relaxed) + 1;
    return token;
}

}  // namespace marlune
