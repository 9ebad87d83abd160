// The terminal-size query: the window-size request on "/dev/tty" (or on descriptor 1 when
// "/dev/tty" cannot be opened), then "tput cols" and "tput lines" run without a shell, each
// given half a second to print its answer and exit (a run past that is ended and fails).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marlune {

struct TerminalSize {
    std::uint16_t columns;
    std::uint16_t rows;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

inline constexpr TerminalSize fallback_terminal_size{80, 24};

// Every source in order; nullopt when all of them fail. A 0 by 0 window is an answer.
std::optional<TerminalSize> query_terminal_size();

// The value of one "tput" run's output: every decimal digit in order (value * 10 + digit), every
// other byte skipped, modulo 65536; nullopt when that value is 0.
std::optional<std::uint16_t> parse_tput_output(std::string_view output);

}  // namespace marlune
