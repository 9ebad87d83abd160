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

// A recording of `frames` as the recorder writes it: a key frame wherever the size changes, a
// difference frame elsewhere.
inline Bytes recording_of(const std::vector<cv::Mat>& frames) {
    LzdxBuilder file;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && frames[i].size() == frames[i - 1].size()) {
            file.difference(frames[i], frames[i - 1]);
        } else {
            file.key(frames[i]);
        }
    }
    return file.bytes;
}

// `count` frames of `size`, each differing from the one before in a few random pixels.
inline std::vector<cv::Mat> changing_frames(std::size_t count, cv::Size size, std::uint64_t seed) {
    std::vector<cv::Mat> frames{random_frame(size.height, size.width, seed)};
    cv::RNG rng(seed);
    while (frames.size() < count) {
        cv::Mat next = frames.back().clone();
        for (int change = 0; change < 4; ++change) {
            next.at<cv::Vec3b>(rng.uniform(0, size.height), rng.uniform(0, size.width)) =
                cv::Vec3b(static_cast<uchar>(rng.uniform(0, 256)), static_cast<uchar>(rng.uniform(0, 256)),
                          static_cast<uchar>(rng.uniform(0, 256)));
        }
        frames.push_back(next);
    }
    return frames;
}

// Where each record of an LZDX file starts, from its fixed fields.
inline std::vector<std::size_t> record_offsets(const Bytes& file) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = lzdx::magic.size(); at + lzdx::record_header_size <= file.size();) {
        offsets.push_back(at);
        std::uint32_t payload_len = 0;
        for (int i = 0; i < 4; ++i) payload_len |= std::uint32_t{file[at + 17 + i]} << (8 * i);
        at += lzdx::record_header_size + payload_len;
    }
    return offsets;
}

inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace marlune::testing
