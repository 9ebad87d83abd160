/*
 * Checks TerminalRenderer's output byte for byte against a plain reference formatter, along with
 * the size helpers it relies on. reference_picture writes each pair of map rows as one terminal
 * row of half-block cells, the upper pixel as foreground and the lower as background, between
 * cursor home and an attribute reset. The tests cover row endings, odd heights, every byte value,
 * outputs larger than the renderer's buffer, and what a failed render leaves pending. They also
 * cover map preparation and fitting, and the rule that renderers held on one thread block creation
 * on any other.
 */
#include "modules/renderer/terminal_renderer.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "captured_output.hpp"

namespace marlune {
namespace {

using testing::CapturedOutput;

// The picture written the plain way, one snprintf per cell, for a terminal as wide as the map
// (rows end in "\r\n") or wider (rows clear the rest of their line first).
std::string reference_picture(const cv::Mat& map, bool terminal_wider = false) {
    // Cursor home first, so each picture overwrites the previous one from the top-left cell.
    std::string picture = "\x1b[H";
    // The longest cell, with every value 255, is 39 bytes including the three glyph bytes, well
    // within 64.
    char cell[64];
    for (int y = 0; y < map.rows; y += 2) {
        for (int x = 0; x < map.cols; ++x) {
            const auto upper = map.at<cv::Vec3b>(y, x);
            // A map with an odd number of rows gives its last terminal row a black lower half.
            const auto lower = y + 1 < map.rows ? map.at<cv::Vec3b>(y + 1, x) : cv::Vec3b(0, 0, 0);
            // The map's bytes are blue, green, red; the cell names red, green, blue.
            std::snprintf(cell, sizeof cell, "\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dm\xE2\x96\x80", upper[2],
                          upper[1], upper[0], lower[2], lower[1], lower[0]);
            picture += cell;
        }
        // The rest of the line is erased only on a wider terminal; a row that fills the terminal
        // ends with the bare line break.
        picture += terminal_wider ? "\x1b[K\r\n" : "\r\n";
    }
    // The reset ends the picture, so text written afterwards gets the terminal's default colours.
    return picture + "\x1b[0m";
}

TerminalRenderer make_renderer(StdoutChannel& channel) {
    auto renderer = TerminalRenderer::create(channel);
    // A refused renderer throws, so the test stops with the refusal's message.
    if (!renderer) throw std::runtime_error(renderer.failure().message);
    return std::move(renderer).value();
}

// A row that reaches the terminal's last column must not erase from there: the cursor waits on
// that column, and "\x1b[K" would repaint the last cell with the lower pixel's colour.
TEST(RenderCharacterMap, OneCellIsExactlyTheDocumentedBytes) {
    cv::Mat map(2, 1, CV_8UC3);
    map.at<cv::Vec3b>(0, 0) = {10, 20, 30};
    map.at<cv::Vec3b>(1, 0) = {40, 50, 60};
    // The map's pixel (10, 20, 30) appears in the cell as 30;20;10.
    const std::string cell = "\x1b[38;2;30;20;10;48;2;60;50;40m\xE2\x96\x80";
    const struct {
        std::uint32_t terminal_columns;
        std::string row_end;
    } cases[] = {{1, "\r\n"}, {2, "\x1b[K\r\n"}, {80, "\x1b[K\r\n"}};
    for (const auto& c : cases) {
        CapturedOutput output;
        auto renderer = make_renderer(output.channel());
        ASSERT_TRUE(renderer.render_character_map(map, c.terminal_columns).ok());
        EXPECT_EQ(output.written(), "\x1b[H" + cell + c.row_end + "\x1b[0m") << c.terminal_columns;
    }
}

TEST(RenderCharacterMap, OddHeightEndsWithBlackBackgrounds) {
    CapturedOutput output;
    auto renderer = make_renderer(output.channel());
    // Three rows: the first terminal row pairs rows 0 and 1, and the second has row 2 above a
    // black lower half.
    const cv::Mat map(3, 2, CV_8UC3, cv::Scalar(1, 2, 3));

    ASSERT_TRUE(renderer.render_character_map(map, 2).ok());
    const std::string cell = "\x1b[38;2;3;2;1;48;2;";
    const std::string glyph = "m\xE2\x96\x80";
    EXPECT_EQ(output.written(), "\x1b[H" + cell + "3;2;1" + glyph + cell + "3;2;1" + glyph + "\r\n" + cell +
                                    "0;0;0" + glyph + cell + "0;0;0" + glyph + "\r\n\x1b[0m");
}

// Every byte value in every channel of upper and lower pixels, and pictures larger than the
// buffer (many rows; one row wider than the buffer), against the plain formatting.
TEST(RenderCharacterMap, MatchesPlainFormattingForEveryValueAndSize) {
    cv::Mat every_value(2, 256, CV_8UC3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 256; ++x) {
            for (int c = 0; c < 3; ++c)
                every_value.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>(x + 85 * c + 128 * y);
        }
    }
    cv::RNG random(7);
    cv::Mat tall(240, 400, CV_8UC3);
    random.fill(tall, cv::RNG::UNIFORM, 0, 256);
    // 40000 cells in one row; values from 100 up keep every component three digits long, so each
    // cell is 39 bytes and the row exceeds 1.5 MB.
    cv::Mat wide(1, 40000, CV_8UC3);
    random.fill(wide, cv::RNG::UNIFORM, 100, 256);
    cv::Mat odd(5, 3, CV_8UC3);
    random.fill(odd, cv::RNG::UNIFORM, 0, 256);

    for (const cv::Mat& map : {every_value, tall, wide, odd}) {
        for (const bool terminal_wider : {false, true}) {
            SCOPED_TRACE(std::to_string(map.rows) + " x " + std::to_string(map.cols) +
                         (terminal_wider ? " on a wider terminal" : ""));
            CapturedOutput output;
            auto renderer = make_renderer(output.channel());
            const std::uint32_t columns = static_cast<std::uint32_t>(map.cols) + (terminal_wider ? 1 : 0);
            ASSERT_TRUE(renderer.render_character_map(map, columns).ok());
            const std::string expected = reference_picture(map, terminal_wider);
            // Only the tall and wide maps exceed 10000 pixels; for them the expected text must
            // outgrow renderer_buffer_capacity, or output larger than the buffer would go
            // untested.
            if (map.total() > 10000) {
                ASSERT_GT(expected.size(), renderer_buffer_capacity);
            }
            EXPECT_TRUE(output.written() == expected);
        }
    }
}

TEST(RenderCharacterMap, WrongTypeFailsLeavingCursorHomeAheadOfTheNextPicture) {
    CapturedOutput output;
    auto renderer = make_renderer(output.channel());
    const cv::Mat floats(2, 2, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));

    const Status failed = renderer.render_character_map(floats, 2);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().code, -205);
    EXPECT_EQ(failed.failure().message, "Mat type is: CV_32FC3, but requested type is: CV_8UC3");
    // Nothing reaches the channel when the type is refused.
    EXPECT_EQ(output.written(), "");

    const cv::Mat map(2, 1, CV_8UC3, cv::Scalar(9, 8, 7));
    ASSERT_TRUE(renderer.render_character_map(map, 1).ok());
    // The failed call left a cursor home pending, so this picture's bytes arrive after one extra
    // cursor home.
    EXPECT_EQ(output.written(), "\x1b[H" + reference_picture(map));
}

TEST(RenderCharacterMap, DestructionHandsLeftoversToTheChannelWithoutFlushing) {
    CapturedOutput output;
    {
        auto renderer = make_renderer(output.channel());
        // A 16-bit map is refused the same way, leaving a cursor home pending when the renderer is
        // destroyed.
        ASSERT_FALSE(renderer.render_character_map(cv::Mat(2, 2, CV_16UC3, cv::Scalar::all(1)), 2).ok());
    }
    // The pending bytes reach the channel at destruction but are not written until the channel
    // itself is flushed.
    EXPECT_EQ(output.written(), "");
    output.channel().flush();
    EXPECT_EQ(output.written(), "\x1b[H");
}

TEST(RenderCharacterMap, FailedConversionWritesNothing) {
    CapturedOutput output;
    auto renderer = make_renderer(output.channel());
    const std::pair<cv::Mat, int> refused[] = {
        {cv::Mat(), cv::Error::StsAssert}, {cv::Mat(2, 2, CV_8UC2, cv::Scalar::all(1)), cv::Error::StsError}};
    for (const auto& [map, code] : refused) {
        const Status failed = renderer.render_character_map(map, 2);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.failure().code, code) << failed.failure().message;
    }
    const cv::Mat map(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(renderer.render_character_map(map, 1).ok());
    // Unlike a refused type, these failures leave nothing pending: the next output is the picture
    // alone, with a single cursor home.
    EXPECT_EQ(output.written(), reference_picture(map));
}

TEST(DisplayHeight, IsTwiceTheRowsLessTwoAndAtLeastTwo) {
    const struct {
        std::uint16_t rows;
        std::int32_t height;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {24, 46}, {65535, 131068}};
    for (const auto& c : cases) EXPECT_EQ(display_height(c.rows), c.height) << c.rows;
}

TEST(PrepareCharacterMap, StretchesTheFrameToColumnsByDisplayHeight) {
    CapturedOutput output;
    const auto renderer = make_renderer(output.channel());
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));

    const auto map = renderer.prepare_character_map(frame, {200, 60});
    ASSERT_TRUE(map.ok());
    // 200 x 60 gives 200 columns by display_height(60) = 118 rows.
    EXPECT_EQ(map.value().size(), cv::Size(200, 118));
    EXPECT_EQ(map.value().type(), CV_8UC3);
    // A uniform frame stays uniform when scaled, so the last pixel keeps the source colour.
    EXPECT_EQ(map.value().at<cv::Vec3b>(117, 199), cv::Vec3b(10, 20, 30));

    // Zero rows still gives a map two rows high.
    const auto tiny = renderer.prepare_character_map(frame, {3, 0});
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ(tiny.value().size(), cv::Size(3, 2));

    for (const auto& [source, size] :
         {std::pair{frame, TerminalSize{0, 0}}, std::pair{cv::Mat(), TerminalSize{80, 24}}}) {
        const auto failed = renderer.prepare_character_map(source, size);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.failure().code, cv::Error::StsAssert) << failed.failure().message;
    }
    // Preparing maps never writes to the channel.
    EXPECT_EQ(output.written(), "");
}

TEST(FittedMapSize, KeepsTheShapeFillingOneSide) {
    const struct {
        cv::Size map, picture, fitted;
    } cases[] = {
        {{200, 118}, {200, 118}, {200, 118}},  // the terminal's own size
        {{100, 59}, {200, 118}, {200, 118}},   // the same shape, smaller
        {{200, 118}, {100, 118}, {100, 59}},   // narrower terminal: bars above and below
        {{200, 118}, {300, 118}, {200, 118}},  // wider terminal: bars left and right
        {{3, 2}, {80, 46}, {69, 46}},          // 69 = 3 * 46 / 2 exactly
        {{7, 3}, {80, 46}, {80, 34}},          // 34.29 rounds down
        {{5, 3}, {80, 46}, {77, 46}},          // 76.67 rounds up
        {{1000, 1}, {80, 46}, {80, 1}},        // never less than a pixel
        {{1, 1000}, {80, 46}, {1, 46}},
    };
    for (const auto& c : cases) {
        // The fitted size keeps the map's proportions and fills the picture along one side,
        // rounding to the nearest pixel.
        EXPECT_EQ(fitted_map_size(c.map, c.picture), c.fitted) << c.map << " in " << c.picture;
    }
}

TEST(DrawRecordedMapFitted, RescalesToTheFittedSizeAndCentresItOnBlack) {
    CapturedOutput output;
    auto renderer = make_renderer(output.channel());
    const TerminalSize size = renderer.get_terminal_size();
    const cv::Size picture(size.columns, display_height(size.rows));

    // A quarter of the picture's height at full width is wider in shape than the picture, so it
    // fits by width with black bars above and below.
    cv::Mat wide(picture.height / 4, picture.width, CV_8UC3);
    cv::RNG(12).fill(wide, cv::RNG::UNIFORM, 1, 256);  // no black pixel: the bars are told apart
    ASSERT_TRUE(renderer.draw_recorded_map_fitted(wide).ok());
    cv::Mat expected = cv::Mat::zeros(picture, CV_8UC3);
    const cv::Size fitted = fitted_map_size(wide.size(), picture);
    cv::Mat scaled;
    cv::resize(wide, scaled, fitted, 0, 0, cv::INTER_LINEAR);
    // Integer halving centres it; when the leftover is odd, the extra line of bar goes below or to
    // the right.
    scaled.copyTo(expected(cv::Rect((picture.width - fitted.width) / 2, (picture.height - fitted.height) / 2,
                                    fitted.width, fitted.height)));
    EXPECT_TRUE(output.written() == reference_picture(expected));

    // A map of the terminal's shape is drawn exactly as draw_recorded_map draws it.
    CapturedOutput stretched;
    auto other = make_renderer(stretched.channel());
    // Half the picture's width and height; the fitted draw must equal the stretched draw of
    // draw_recorded_map.
    const cv::Mat same_shape(picture.height / 2, picture.width / 2, CV_8UC3, cv::Scalar(9, 8, 7));
    // Only the bytes added after this point are compared with the other renderer's output.
    const std::size_t before = output.written().size();
    ASSERT_TRUE(renderer.draw_recorded_map_fitted(same_shape).ok());
    ASSERT_TRUE(other.draw_recorded_map(same_shape).ok());
    EXPECT_TRUE(output.written().substr(before) == stretched.written());
}

TEST(CreateRenderer, IsRefusedWhileAnyRendererOfAnotherThreadLives) {
    CapturedOutput output;
    const auto create_on_other_thread = [&] {
        std::optional<Failure> refused;
        // A new thread joined at once; any renderer it creates is destroyed before the thread
        // ends.
        std::thread([&] {
            auto other = TerminalRenderer::create(output.channel());
            if (!other) refused = other.failure();
        }).join();
        return refused;
    };
    std::optional<TerminalRenderer> first(make_renderer(output.channel()));
    std::optional<TerminalRenderer> second(make_renderer(output.channel()));  // same thread: reentrant

    const auto refused = create_on_other_thread();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, -2);
    EXPECT_EQ(refused->message, "standard output is held by a Pelmora viewer on another thread");
    // Dropping one of the two renderers still leaves the other, so another thread is still
    // refused.
    first.reset();
    EXPECT_TRUE(create_on_other_thread().has_value());
    second.reset();
    // With both gone, another thread may create a renderer.
    EXPECT_FALSE(create_on_other_thread().has_value());
}

}  // namespace
}  // namespace marlune
