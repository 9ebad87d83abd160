// The area scaler against the OpenCV it is linked with: every kernel must give exactly the bytes
// of cv::resize with INTER_AREA. The plain run sweeps a bounded share of the cases (a smaller one
// under the sanitizers); MARLUNE_AREA_SWEEP=full runs all of them (bench/area_scaler_sweep.sh).
#include "modules/renderer/area_scaler.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "captured_output.hpp"
#include "modules/renderer/terminal_renderer.hpp"

namespace marlune {
namespace {

// Only the exact value full selects the whole sweep; an unset variable or any other value keeps
// the bounded run.
bool full_sweep() {
    const char* sweep = std::getenv("MARLUNE_AREA_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int bounded_share = 12;  // every twelfth case: the sanitizers slow each one tenfold
#else
// A plain run keeps case i only when i is a multiple of bounded_share, here every second case.
constexpr int bounded_share = 2;
#endif

// Each case's content is picked by its index, cycling through these five kinds in this order.
enum class Content { random, extreme, gradient, checkerboard, video };
constexpr Content contents[] = {Content::random, Content::extreme, Content::gradient, Content::checkerboard,
                                Content::video};

// A frame like a camera's: smooth gradients, anti-aliased shapes at a position that moves with
// `seed`, and a little sensor noise.
void draw_video_frame(cv::Mat& frame, cv::RNG& random) {
    // Base gradient: blue runs 20 to 219 across, green 0 to 254 down and red 60 to 187 along the
    // diagonal, all within a byte, so no cast wraps.
    for (int y = 0; y < frame.rows; ++y) {
        auto* pixel = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.cols; ++x) {
            pixel[x] = cv::Vec3b(static_cast<uchar>(x * 200 / frame.cols + 20),
                                 static_cast<uchar>(y * 255 / frame.rows),
                                 static_cast<uchar>((x + y) * 128 / (frame.cols + frame.rows) + 60));
        }
    }
    // The shapes are sized from the shorter side; the max keeps that size at least 1 for any
    // frame.
    const int scale = std::max(1, std::min(frame.cols, frame.rows));
    // Positions come from random, so each seed moves the shapes; anti-aliased edges add in-between
    // values.
    cv::circle(frame, {random.uniform(0, frame.cols), random.uniform(0, frame.rows)}, scale / 4 + 1,
               {30, 200, 240}, cv::FILLED, cv::LINE_AA);
    cv::ellipse(frame, {random.uniform(0, frame.cols), random.uniform(0, frame.rows)},
                {scale / 3 + 1, scale / 7 + 1}, random.uniform(0., 360.), 0, 360, {20, 240, 60}, cv::FILLED,
                cv::LINE_AA);
    cv::Mat noise(frame.size(), CV_8UC3);
    random.fill(noise, cv::RNG::UNIFORM, 0, 6);
    // cv::add saturates 8-bit sums at 255, so noise of 0 to 5 cannot wrap a bright pixel to dark.
    cv::add(frame, noise, frame);
}

void fill(cv::Mat& frame, Content content, cv::RNG& random) {
    switch (content) {
        case Content::random:
            // UNIFORM excludes the upper bound, so 0 to 256 covers every byte value.
            random.fill(frame, cv::RNG::UNIFORM, 0, 256);
            break;
        case Content::extreme: {
            cv::Mat bits(frame.size(), CV_8UC3);
            // Bits of 0 or 1 times 255 give channels of only 0 or 255, the extremes any average
            // can meet.
            random.fill(bits, cv::RNG::UNIFORM, 0, 2);
            cv::multiply(bits, cv::Scalar::all(255), frame);
            break;
        }
        case Content::gradient:
            for (int y = 0; y < frame.rows; ++y) {
                auto* pixel = frame.ptr<cv::Vec3b>(y);
                for (int x = 0; x < frame.cols; ++x) {
                    pixel[x] =
                        cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), static_cast<uchar>(x + y));
                }
            }
            break;
        case Content::checkerboard:
            for (int y = 0; y < frame.rows; ++y) {
                auto* pixel = frame.ptr<cv::Vec3b>(y);
                // Neighbouring pixels alternate between 0 and 255 in all three channels.
                for (int x = 0; x < frame.cols; ++x) pixel[x] = cv::Vec3b::all((x + y) % 2 ? 255 : 0);
            }
            break;
        case Content::video:
            draw_video_frame(frame, random);
            break;
    }
}

struct Case {
    cv::Size source;
    cv::Size target;
};

// Failure messages give both sizes, the content kind as its position in Content, and whether the
// frame was a region.
std::string describe(const Case& c, Content content, bool region) {
    return std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + " -> " +
           std::to_string(c.target.width) + "x" + std::to_string(c.target.height) + ", content " +
           std::to_string(static_cast<int>(content)) + (region ? ", region of a larger matrix" : "");
}

// The cases of the sweep: listed pairs first, then `random_pairs` seeded random reductions.
std::vector<Case> sweep_cases(int random_pairs) {
    std::vector<Case> cases;
    // Twenty terminals from 80x24 to 400x120: columns by 2 * rows - 2 pixels.
    const int terminals[20][2] = {{80, 24},  {90, 28},   {100, 30},  {120, 35},  {132, 43},
                                  {150, 40}, {160, 50},  {180, 55},  {200, 60},  {210, 65},
                                  {220, 50}, {240, 67},  {256, 72},  {270, 80},  {300, 80},
                                  {320, 90}, {340, 100}, {360, 100}, {399, 119}, {400, 120}};
    for (cv::Size source : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        // Target height 2 * rows - 2 matches display_height: 80 x 24 gives 80 x 46; the three
        // sources give 60 cases.
        for (const auto& terminal : terminals) cases.push_back({source, {terminal[0], 2 * terminal[1] - 2}});
    }
    const cv::Size hd(1280, 720);
    for (cv::Size target : {cv::Size(640, 360), cv::Size(426, 240), cv::Size(320, 180), cv::Size(320, 240),
                            cv::Size(160, 90), cv::Size(80, 45), cv::Size(1280, 360), cv::Size(640, 720),
                            cv::Size(128, 72), cv::Size(80, 720), cv::Size(1280, 90)}) {
        cases.push_back({hd, target});  // integer ratios (426 x 240 is none: 1280 / 426 is not whole)
        // Each target is followed by its eight neighbours one pixel off in width, height or both,
        // so exact ratios and near misses are both covered.
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const cv::Size near(target.width + dx, target.height + dy);
                // Neighbours larger than the source are skipped: 1280 x 360 loses every dx = 1
                // case and 640 x 720 every dy = 1 case.
                if ((dx != 0 || dy != 0) && near.width <= hd.width && near.height <= hd.height) {
                    cases.push_back({hd, near});
                }
            }
        }
    }
    // Sources one pixel off 1280 x 720, and 961 x 541, all scaled to 320 x 180, so at least one
    // axis has a ratio that is not whole.
    for (cv::Size source : {cv::Size(1281, 720), cv::Size(1279, 721), cv::Size(961, 541)}) {
        cases.push_back({source, {320, 180}});
    }
    for (cv::Size target :
         {cv::Size(1, 118), cv::Size(200, 1), cv::Size(1, 1), cv::Size(1280, 1), cv::Size(1, 720)}) {
        cases.push_back({hd, target});  // a width or height of 1
    }
    for (const Case& tiny :
         {Case{{2, 1}, {1, 1}}, Case{{3, 3}, {1, 1}}, Case{{3, 3}, {2, 2}}, Case{{5, 4}, {2, 3}},
          Case{{7, 1}, {3, 1}}, Case{{2, 5}, {1, 2}}, Case{{4, 4}, {3, 1}}, Case{{9, 7}, {4, 6}},
          Case{{6, 6}, {4, 4}}, Case{{1, 9}, {1, 4}}}) {
        cases.push_back(tiny);
    }
    // A fixed seed gives the same random pairs on every run.
    cv::RNG random(20261217);
    for (int i = 0; i < random_pairs; ++i) {
        // Integer uniform excludes its upper bound: sources are 1 to 899 by 1 to 599, and targets
        // range from 1 up to the source's own size, so every random pair is a reduction or the
        // same size.
        const cv::Size source(random.uniform(1, 900), random.uniform(1, 600));
        cases.push_back(
            {source, {random.uniform(1, source.width + 1), random.uniform(1, source.height + 1)}});
    }
    return cases;
}

// The frame of a case: one in five a region inside a larger matrix (rows not contiguous, not
// starting at the matrix's first column).
cv::Mat case_frame(const Case& c, Content content, bool region, cv::RNG& random, cv::Mat& whole) {
    if (!region) {
        whole.create(c.source, CV_8UC3);
        fill(whole, content, random);
        // The returned matrix shares whole's pixels, which the next call may overwrite.
        return whole;
    }
    // Three more rows and five more columns than the source, filled with noise, so reading outside
    // the region would change the result.
    whole.create(c.source.height + 3, c.source.width + 5, CV_8UC3);
    random.fill(whole, cv::RNG::UNIFORM, 0, 256);
    // The region starts at column 2 of row 1, and in memory each of its rows is followed by the
    // rest of the larger row.
    cv::Mat frame = whole(cv::Rect(2, 1, c.source.width, c.source.height));
    fill(frame, content, random);
    return frame;
}

TEST(AreaScaler, EveryKernelGivesTheBytesOfOpenCvsAreaResize) {
    const bool full = full_sweep();
    // The random pairs come on top of the listed cases: 400 in the bounded run, 3000 in the full
    // one.
    const std::vector<Case> cases = sweep_cases(full ? 3000 : 400);
    std::vector<InstructionSet> kernels;
    // Only kernels this processor can run are compared.
    for (InstructionSet kernel : area_kernels) {
        if (instruction_set_usable(kernel)) kernels.push_back(kernel);
    }

    cv::RNG random(7);
    // One scratch serves every kernel and case, so a result must not depend on what an earlier
    // case left in it.
    AreaScratch scratch;
    cv::Mat whole;
    cv::Mat expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!full && i % bounded_share != 0) continue;
        const Case& c = cases[i];
        const Content content = contents[i % std::size(contents)];
        const bool region = i % 5 == 0;
        const std::optional<AreaPlan> plan = plan_area_scaling(c.source, c.target);
        // Every reduction has a plan but the 2 x 2 ratio, which OpenCV's own vector code takes.
        const bool reduces = c.target.width <= c.source.width && c.target.height <= c.source.height;
        const bool halves = c.target.width * 2 == c.source.width && c.target.height * 2 == c.source.height;
        // For example 1280 x 720 to 640 x 360 halves both sides and has no plan, while 1280 x 720
        // to 641 x 360 has one.
        ASSERT_EQ(plan.has_value(), reduces && c.source != c.target && !halves)
            << describe(c, content, region);
        if (!plan) continue;

        const cv::Mat frame = case_frame(c, content, region, random, whole);
        // OpenCV's INTER_AREA result is the reference that every kernel must match byte for byte.
        cv::resize(frame, expected, c.target, 0.0, 0.0, cv::INTER_AREA);
        for (InstructionSet kernel : kernels) {
            // Filled with 77 first, so a pixel the kernel never writes differs from the reference
            // unless OpenCV also gives 77 there.
            cv::Mat scaled(c.target, CV_8UC3, cv::Scalar::all(77));
            apply_area_plan(*plan, kernel, frame, scaled, scratch);
            // A NORM_INF of 0 means no byte differs.
            ASSERT_EQ(cv::norm(scaled, expected, cv::NORM_INF), 0.0)
                << describe(c, content, region) << ", kernel " << instruction_set_name(kernel);
        }
    }
}

// The same size and seed always give the same frame.
cv::Mat video_frame(cv::Size size, int seed) {
    cv::RNG random(seed);
    cv::Mat frame(size, CV_8UC3);
    draw_video_frame(frame, random);
    return frame;
}

TEST(AreaScaler, ScalesAsOpenCvAndKeepsFewSizePairs) {
    AreaScaler scaler;
    const cv::Mat frame = video_frame({1280, 720}, 1);
    // Two rounds over six widths: the second asks again for pairs from the first, and the cached
    // count must stay within cache_capacity throughout.
    for (int round = 0; round < 2; ++round) {
        for (int columns : {80, 120, 160, 200, 240, 280}) {
            // 46 rows is the map height of a 24-row terminal.
            const cv::Size size(columns, 46);
            const std::optional<cv::Mat> scaled = scaler.scale(frame, size);
            ASSERT_TRUE(scaled.has_value()) << columns;
            cv::Mat expected;
            cv::resize(frame, expected, size, 0.0, 0.0, cv::INTER_AREA);
            EXPECT_EQ(cv::norm(*scaled, expected, cv::NORM_INF), 0.0) << columns;
            EXPECT_LE(scaler.cached_pairs(), AreaScaler::cache_capacity);
        }
    }
    // Every result matched, so the scaler must still be switched on.
    EXPECT_FALSE(scaler.switched_off());
}

TEST(AreaScaler, LeavesToOpenCvWhatItDoesNotCover) {
    AreaScaler scaler;
    const cv::Mat frame = video_frame({64, 48}, 2);
    EXPECT_FALSE(scaler.scale(frame, {128, 24}));  // upscaling one axis
    EXPECT_FALSE(scaler.scale(frame, {64, 48}));   // same size
    EXPECT_FALSE(scaler.scale(frame, {32, 24}));   // 2 x 2
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    // A one-channel frame is left to OpenCV.
    EXPECT_FALSE(scaler.scale(gray, {20, 10}));
    // So is an empty frame.
    EXPECT_FALSE(scaler.scale(cv::Mat(), {20, 10}));
    // A three-channel reduction with no 2 x 2 ratio is served.
    EXPECT_TRUE(scaler.scale(frame, {20, 10}));
}

// References that disagree with OpenCV stand for a linked OpenCV that computes differently.
void off_by_one_in_a_corner(const cv::Mat& source, cv::Mat& target, cv::Size size) {
    cv::resize(source, target, size, 0.0, 0.0, cv::INTER_AREA);
    // XOR 1 flips the lowest bit of the third channel in the bottom-right pixel, a one-unit
    // disagreement.
    target.at<cv::Vec3b>(target.rows - 1, target.cols - 1)[2] ^= 1;
}

void black(const cv::Mat& source, cv::Mat& target, cv::Size size) {
    // Ignores the source and gives every pixel 0.
    target = cv::Mat(size, source.type(), cv::Scalar::all(0));
}

TEST(AreaScaler, SwitchesItselfOffForGoodWhenTheReferenceDiffers) {
    const cv::Mat black_frame(720, 1280, CV_8UC3, cv::Scalar::all(0));
    for (AreaScaler::Reference reference : {&off_by_one_in_a_corner, &black}) {
        AreaScaler scaler(fastest_area_kernel(), reference);
        // A black frame scales to black everywhere: the proof must not rest on the caller's frame.
        EXPECT_FALSE(scaler.scale(black_frame, {200, 118}));
        EXPECT_TRUE(scaler.switched_off());
        // Once off, the scaler refuses a different frame and size too, and keeps nothing cached.
        EXPECT_FALSE(scaler.scale(video_frame({300, 200}, 3), {100, 67}));
        EXPECT_EQ(scaler.cached_pairs(), 0u);
    }
}

// A reference that finds no memory for its next `shortages` calls (std::bad_alloc, or OpenCV's
// StsNoMem), then scales as OpenCV does.
int shortages = 0;
// This state lives in globals because the reference is passed as the address of a free function.
bool shortage_from_opencv = false;
void short_of_memory_at_first(const cv::Mat& source, cv::Mat& target, cv::Size size) {
    if (shortages > 0) {
        --shortages;
        // OpenCV's own allocation failure, StsNoMem, the other way a shortage can show up.
        if (shortage_from_opencv) throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "", "", 0);
        throw std::bad_alloc();
    }
    cv::resize(source, target, size, 0.0, 0.0, cv::INTER_AREA);
}

TEST(AreaScaler, LeavesTheCallToOpenCvWhenItsProofFindsNoMemory) {
    const cv::Mat frame = video_frame({1280, 720}, 5);
    cv::Mat expected;
    cv::resize(frame, expected, {200, 118}, 0.0, 0.0, cv::INTER_AREA);
    for (bool from_opencv : {false, true}) {
        // One shortage per round, so only the first proof of the pair meets it.
        shortages = 1;
        shortage_from_opencv = from_opencv;
        AreaScaler scaler(fastest_area_kernel(), &short_of_memory_at_first);
        // The shortage refuses this call without switching the scaler off or caching the pair.
        EXPECT_FALSE(scaler.scale(frame, {200, 118}));
        EXPECT_FALSE(scaler.switched_off());
        EXPECT_EQ(scaler.cached_pairs(), 0u);
        // With memory again, the pair is proved and served.
        const std::optional<cv::Mat> map = scaler.scale(frame, {200, 118});
        ASSERT_TRUE(map);
        EXPECT_EQ(cv::norm(*map, expected, cv::NORM_INF), 0.0);
        // The proved pair is now the only one cached.
        EXPECT_EQ(scaler.cached_pairs(), 1u);
    }
}

TEST(AreaScaler, RendererMapsAreOpenCvsWhicheverScalerMakesThem) {
    testing::CapturedOutput output;
    TerminalRenderer renderer = TerminalRenderer::create(output.channel()).value();
    const cv::Mat frame = video_frame({1280, 720}, 4);
    // These give maps of 200 x 118, 640 x 360 and 80 x 46; 640 x 360 is exactly half of 1280 x
    // 720, the 2 x 2 case left to OpenCV, so both paths are compared.
    for (TerminalSize size : {TerminalSize{200, 60}, TerminalSize{640, 181}, TerminalSize{80, 24}}) {
        const cv::Size map_size(size.columns, display_height(size.rows));
        Outcome<cv::Mat> map = renderer.prepare_character_map(frame, size);
        ASSERT_TRUE(map.ok());
        cv::Mat expected;
        cv::resize(frame, expected, map_size, 0.0, 0.0, cv::INTER_AREA);
        EXPECT_EQ(cv::norm(map.value(), expected, cv::NORM_INF), 0.0) << size.columns;
    }
}

}  // namespace
}  // namespace marlune
