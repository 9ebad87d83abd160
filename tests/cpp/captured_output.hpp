// A stdout channel over an in-memory file, so that every byte handed to it can be read back.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/posix_file.hpp"
#include "platform/stdout_channel.hpp"

namespace marlune::testing {

class CapturedOutput {
public:
    CapturedOutput() : file_(::memfd_create("picture", MFD_CLOEXEC)), channel_(file_.get()) {}

    StdoutChannel& channel() { return channel_; }

    // Everything that reached the descriptor so far.
    std::string written() const {
        std::string bytes(static_cast<std::size_t>(::lseek(file_.get(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(file_.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

private:
    UniqueFd file_;
    StdoutChannel channel_;
};

}  // namespace marlune::testing
