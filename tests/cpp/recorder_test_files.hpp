// Helpers for the recorder tests: a scratch folder, whole-file reads and writes, and LZDX files
// built byte by byte with zlib itself, independent of the code under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <opencv2/core.hpp>

#include "modules/recorder/lzdx_format.hpp"

namespace marlune::testing {

using Bytes = std::vector<std::uint8_t>;

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "marlune-rec-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void append(Bytes& to, std::span<const std::uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The frame's rows * cols * 3 bytes, row after row.
inline Bytes raw_pixels(const cv::Mat& frame) {
    Bytes raw;
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint8_t* row = frame.ptr<std::uint8_t>(y);
        raw.insert(raw.end(), row, row + frame.cols * 3);
    }
    return raw;
}

inline Bytes zlib_compress(std::span<const std::uint8_t> raw) {
    uLongf size = compressBound(raw.size());
    Bytes packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, raw.data(), raw.size(), 6), Z_OK);
    packed.resize(size);
    return packed;
}

inline Bytes zlib_inflate(std::span<const std::uint8_t> payload, std::size_t expected_size) {
    Bytes raw(expected_size + 1);  // one spare byte exposes content longer than expected
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &size, payload.data(), payload.size()), Z_OK);
    raw.resize(size);
    return raw;
}

inline cv::Mat random_frame(int rows, int cols, std::uint64_t seed) {
    cv::Mat frame(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// An LZDX file under construction.
struct LzdxBuilder {
    Bytes bytes{lzdx::magic.begin(), lzdx::magic.end()};

    LzdxBuilder& record(std::uint8_t kind, const cv::Mat& stored, std::uint32_t term_cols = 80,
                        std::uint32_t term_rows = 24) {
        const Bytes payload = zlib_compress(raw_pixels(stored));
        const auto header = lzdx::encode_record_header({kind, term_cols, term_rows, stored.rows, stored.cols,
                                                        static_cast<std::uint32_t>(payload.size())});
        append(bytes, header);
        append(bytes, payload);
        return *this;
    }
    LzdxBuilder& key(const cv::Mat& frame) { return record(lzdx::key_frame, frame); }
    // A difference record that restores `frame` on top of `previous`.
    LzdxBuilder& difference(const cv::Mat& frame, const cv::Mat& previous, std::uint8_t kind = 1) {
        cv::Mat xored;
        cv::bitwise_xor(frame, previous, xored);
        return record(kind, xored);
    }
};

}  // namespace marlune::testing
