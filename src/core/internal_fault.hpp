// Internal faults: broken assumptions (a failed write to the terminal or a recording, a truncated
// recording, a copy that cannot be made, a call from a foreign thread). They are thrown as the one
// exception type below and caught only at the Python method boundary.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace marlune {

class InternalFault : public std::exception {
public:
    InternalFault(std::string description, const char* file, int line)
        : description_(std::move(description)), file_(file), line_(line) {}

    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }
    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string description_;
    const char* file_;
    int line_;
};

}  // namespace marlune

// Throws an InternalFault that remembers where it was raised.
#define MARLUNE_FAULT(description) throw ::marlune::InternalFault((description), __FILE__, __LINE__)
