// Compressing and restoring character maps: the codec's own operations next to zlib's and
// libdeflate's level-6 encoders (and libdeflate's and zlib's whole-buffer decoders, and the walk
// that checks libdeflate against zlib) on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "codec_sample_maps.hpp"
#include "modules/codec/inflate_agreement.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

cv::Mat map_for(const benchmark::State& state) {
    return state.range(0) == 0 ? bench::sample_map(0) : bench::sample_difference();
}

std::span<const std::uint8_t> raw_bytes(const cv::Mat& map) {
    return {map.data, map.total() * map.elemSize()};
}

void report(benchmark::State& state, std::size_t raw_size, std::size_t payload_size) {
    state.SetLabel(state.range(0) == 0 ? "key" : "diff");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
    state.counters["payload_bytes"] = static_cast<double>(payload_size);
}

void BM_CompressLossless(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    std::size_t payload_size = 0;
    for (auto _ : state) {
        auto payload = VideoCodec::compress_lossless(map);
        payload_size = payload.value().size();
        benchmark::DoNotOptimize(payload);
    }
    report(state, raw_bytes(map).size(), payload_size);
}

// zlib at level 6 with one stream reused (deflateReset), its best case.
void BM_ZlibDeflateLevel6(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto raw = raw_bytes(map);
    z_stream z{};
    deflateInit(&z, 6);
    std::vector<std::uint8_t> out(deflateBound(&z, raw.size()));
    std::size_t payload_size = 0;
    for (auto _ : state) {
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(raw.data());
        z.avail_in = static_cast<uInt>(raw.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
        payload_size = out.size() - z.avail_out;
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&z);
    report(state, raw.size(), payload_size);
}

// libdeflate at level 6 with one compressor reused: the encoder alone.
void BM_LibdeflateLevel6(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto raw = raw_bytes(map);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, raw.size()));
    std::size_t payload_size = 0;
    for (auto _ : state) {
        payload_size = libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(compressor);
    report(state, raw.size(), payload_size);
}

void BM_DecompressLossless(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto payload = VideoCodec::compress_lossless(map).value();
    for (auto _ : state) {
        auto frame = VideoCodec::decompress_lossless(payload, map.rows, map.cols);
        benchmark::DoNotOptimize(frame);
    }
    report(state, raw_bytes(map).size(), payload.size());
}

// libdeflate's whole-buffer decoder into a ready buffer: what a reader without the streaming
// rules (a cut payload still yields its decoded part) could reach.
void BM_LibdeflateDecompress(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto payload = VideoCodec::compress_lossless(map).value();
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::vector<std::uint8_t> out(raw_bytes(map).size());
    for (auto _ : state) {
        if (libdeflate_zlib_decompress(decompressor, payload.data(), payload.size(), out.data(), out.size(),
                                       nullptr) != LIBDEFLATE_SUCCESS) {
            state.SkipWithError("decompress failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(decompressor);
    report(state, out.size(), payload.size());
}

// The walk that decides whether zlib reads a payload as libdeflate does (inflate_agreement.hpp),
// which the player adds to each libdeflate inflation: its share of BM_LibdeflateDecompress.
void BM_AgreementWalk(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto payload = VideoCodec::compress_lossless(map).value();
    for (auto _ : state) {
        if (!reads_alike_in_libdeflate_and_zlib(payload)) state.SkipWithError("the walk refused a payload");
    }
    report(state, raw_bytes(map).size(), payload.size());
}

// zlib's inflate in one call into a ready buffer: what the player would spend without libdeflate.
void BM_ZlibInflateWhole(benchmark::State& state) {
    const cv::Mat map = map_for(state);
    const auto payload = VideoCodec::compress_lossless(map).value();
    std::vector<std::uint8_t> out(raw_bytes(map).size());
    for (auto _ : state) {
        z_stream z{};
        inflateInit(&z);
        z.next_in = const_cast<Bytef*>(payload.data());
        z.avail_in = static_cast<uInt>(payload.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size(), payload.size());
}

#define MAP_KINDS ->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CompressLossless) MAP_KINDS;
BENCHMARK(BM_ZlibDeflateLevel6) MAP_KINDS;
BENCHMARK(BM_LibdeflateLevel6) MAP_KINDS;
BENCHMARK(BM_DecompressLossless) MAP_KINDS;
BENCHMARK(BM_LibdeflateDecompress) MAP_KINDS;
BENCHMARK(BM_AgreementWalk) MAP_KINDS;
BENCHMARK(BM_ZlibInflateWhole) MAP_KINDS;

}  // namespace
}  // namespace marlune
BENCHMARK_MAIN();
