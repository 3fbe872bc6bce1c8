// Flag pictures: PNG-only decoding with premultiplied pixels, the round cut, the disk
// cache and the controller's flag state. Pictures are made with QImage here.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <array>

#include <fmt/format.h>

#include "src/core/app/app_controller.h"
#include "src/core/flags/flag_flow.h"
#include "src/core/flags/flag_images.h"
#include "src/core/loop/manual_timer_service.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/queue_loop.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/temp_folder.h"
#include "src/core/tests/test_application.h"
#include "src/core/window/headless_window_host.h"

namespace kuvo_client {
namespace {

using testing::LogFile;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempFolder;

// Encodes in memory. The check on save matters: a format Qt cannot write would give empty bytes,
// and the tests that expect decoding to fail would then pass for the wrong reason.
std::string encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return bytes.toStdString();
}

// Left third red, the rest blue, all opaque.
QImage striped(int width, int height) {
  // The stripe's width is an integer division: 60 columns give red in 0 to 19, and 3 columns give
  // red in column 0.
  QImage image(width, height, QImage::Format_RGBA8888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixelColor(x, y, x < width / 3 ? QColor(255, 0, 0) : QColor(0, 0, 255));
  return image;
}

std::array<std::uint8_t, 4> pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, four bytes a pixel: in an image 2 wide, pixel (1, 0)
  // starts at byte 4. Nothing checks the range, so x and y must lie inside the image.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// Points HOME at a temporary folder, so that cached flags stay out of the user's own. home must be
// declared before environment, which takes its path.
class FlagTest : public ::testing::Test {
 protected:
  testing::TestApplication application;
  TempFolder home;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
};

TEST_F(FlagTest, DecodesPngOnlyAndPremultiplies) {
  QImage translucent(2, 1, QImage::Format_RGBA8888);
  translucent.setPixelColor(0, 0, QColor(200, 100, 0, 128));
  translucent.setPixelColor(1, 0, QColor(200, 100, 50, 0));
  const auto decoded = decode_flag_image(encoded(translucent, "png"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 2u);
  // Each colour is scaled by alpha / 255: 200 * 128 / 255 is about 100.4 and gives 100, and 100 *
  // 128 / 255 gives 50. With alpha 0 the colours become 0 as well.
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{100, 50, 0, 128, 0, 0, 0, 0}));

  const auto opaque = decode_flag_image(encoded(striped(3, 1), "png"));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(pixel(*opaque, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));

  // These are valid pictures that Qt itself has just written, so the refusal comes from the format
  // and not from damaged bytes.
  for (const char* format : {"jpg", "bmp", "ppm"}) {
    SCOPED_TRACE(format);
    EXPECT_FALSE(decode_flag_image(encoded(striped(8, 8), format))) << "never guessed from the content";
  }
  EXPECT_FALSE(decode_flag_image("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"));
  EXPECT_FALSE(decode_flag_image(""));
  // A side may be 4096 pixels long but not 4097, and width and height are checked separately. The
  // pixels are left unset because only the size counts here.
  EXPECT_TRUE(decode_flag_image(encoded(QImage(4096, 1, QImage::Format_RGBA8888), "png")));
  EXPECT_FALSE(decode_flag_image(encoded(QImage(4097, 1, QImage::Format_RGBA8888), "png")));
  EXPECT_FALSE(decode_flag_image(encoded(QImage(1, 4097, QImage::Format_RGBA8888), "png")));
}

TEST_F(FlagTest, RoundCutComesFromTheCentredSquare) {
  // 60 x 40: the square is columns 10 to 49, so its first 10 columns are red.
  const auto decoded = decode_flag_image(encoded(striped(60, 40), "png"));
  ASSERT_TRUE(decoded);
  // The side is the shorter one, 40, and the cut starts at column (60 - 40) / 2 = 10.
  const DecodedImage round = round_flag(*decoded);
  ASSERT_EQ(round.width, 40u);
  ASSERT_EQ(round.height, 40u);
  // Outside the circle the colour bytes are 0 too, as premultiplied pixels require.
  for (const auto& corner :
       {pixel(round, 0, 0), pixel(round, 39, 0), pixel(round, 0, 39), pixel(round, 39, 39)})
    EXPECT_EQ(corner, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(round, 20, 20), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  // Column 9 of the cut is column 19 of the source, the last red one; column 10 is source column
  // 20, the first blue one. A cut shifted by one pixel would fail here.
  EXPECT_EQ(pixel(round, 9, 20), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(round, 10, 20), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  // The circle's rim is smoothed, so a pixel on it is neither clear nor opaque.
  const auto edge = pixel(round, 0, 20);  // partly covered
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  // An image without pixels comes back empty.
  EXPECT_EQ(round_flag(DecodedImage{}), DecodedImage{});
}

TEST_F(FlagTest, CacheFileIsNamedByTheUrlsHash) {
  // Fixed values pin the hash, because cache files are found by it: with another hash, files
  // already stored would no longer be found.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  const auto path = flag_cache_path("https://cdn.example/flags/de.png");
  EXPECT_EQ(path.parent_path().filename(), "flags");
  // Asking for the path also creates the folder, which is not there in a new home.
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  // Padding to 16 hex digits keeps the name's length the same for small hashes.
  EXPECT_EQ(path.filename().string(),
            fmt::format("{:016x}.png", fnv1a64("https://cdn.example/flags/de.png")));
}

TEST_F(FlagTest, DownloadCachesServedBytesAndForgetsUndecodableOnes) {
  // Opens the log file before anything is logged, so that the marks below refer to it.
  LogFile::get();
  const std::string png = encoded(striped(60, 40), "png");
  const std::string jpeg = encoded(striped(60, 40), "jpg");
  int fetched = 0;
  AccountServer server;
  // Counts the fetches, which is how the test tells a cache hit from a new request.
  server.fetch_flag = [&](const std::string& url) -> std::expected<std::string, std::string> {
    ++fetched;
    if (url.ends_with("missing")) return std::unexpected(std::string("HTTP 404"));
    return url.ends_with(".jpg") ? jpeg : png;
  };
  const std::string url = "https://127.0.0.4/de.png";
  const FlagResult first = download_flag(server, url);
  ASSERT_TRUE(first.image);
  // The result is the round cut, 40 wide, while the cache below keeps the 60 x 40 original, so a
  // cached flag is decoded and cut again.
  EXPECT_EQ(first.image->width, 40u);
  EXPECT_TRUE(first.shown.starts_with("data:image/png;base64,"));
  EXPECT_EQ(read_file(flag_cache_path(url)), png) << "the bytes as served";
  EXPECT_TRUE(download_flag(server, url).image);
  EXPECT_EQ(fetched, 1) << "the second run reads the cache";

  // Taken just before the call, so the search sees only what this failure logs.
  const auto mark = LogFile::get().mark();
  EXPECT_FALSE(download_flag(server, "https://127.0.0.4/missing").image);
  EXPECT_NE(LogFile::get().since(mark).find("флаг https://127.0.0.4/missing: HTTP 404"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(flag_cache_path("https://127.0.0.4/missing")));

  // The fetch itself succeeds and serves JPEG bytes; it is the decoding that fails, and no file
  // may stay behind, or later runs would keep reading the same unusable bytes.
  EXPECT_FALSE(download_flag(server, "https://127.0.0.4/fr.jpg").image);
  EXPECT_FALSE(std::filesystem::exists(flag_cache_path("https://127.0.0.4/fr.jpg")))
      << "deleted, so a later run fetches again";
}

TEST_F(FlagTest, ControllerLoadsEachUrlOnceAndShowsItInTheRows) {
  testing::QueueLoop loop;
  ManualClock clock;
  ManualTimerService timers(clock);
  kuvo_common::SystemPollClock poll_clock;
  auto server = std::make_shared<AccountServer>();
  const std::string png = encoded(striped(60, 40), "png");
  server->fetch_flag = [&](const std::string&) -> std::expected<std::string, std::string> { return png; };
  auto window = std::make_shared<HeadlessMainWindow>();
  auto controller = std::make_shared<AppController>(ControllerServices{.loop = loop,
                                                                       .timers = timers,
                                                                       .clock = clock,
                                                                       .poll_clock = poll_clock,
                                                                       .core_program = home.path() / "none",
                                                                       .usable_screen_size = {},
                                                                       .window_host = nullptr,
                                                                       .account_server = server},
                                                    window);
  std::vector<std::function<void()>> threads;
  bool can_start = true;
  // Work is collected and not run, so the test decides when a download happens. Returning false
  // plays a thread that could not be started.
  controller->requests.set_thread_starter([&](std::function<void()> work) {
    if (can_start) threads.push_back(std::move(work));
    return can_start;
  });
  AppControllerSlot::install(controller);
  const std::string url = "https://127.0.0.4/de.png";
  Country country;
  country.id = 3;
  country.name = "Germany";
  country.icon_url = url;
  controller->selected_location = country;

  // If the URL stayed marked as downloading after a failed start, later calls would take it for a
  // running download and the flag would not appear.
  can_start = false;
  ensure_flag(*controller, url);
  EXPECT_TRUE(controller->flags.downloading.empty()) << "no thread: the URL is free again";
  can_start = true;
  // An empty URL starts nothing, and the second call for the same URL finds the first still in
  // flight, so one thread is expected.
  ensure_flag(*controller, "");
  ensure_flag(*controller, url);
  ensure_flag(*controller, url);
  EXPECT_EQ(threads.size(), 1u);
  // Runs the download on the test's own thread. Its result reaches the controller through the
  // loop, so the loop has to run before flags.loaded is read.
  threads.front()();
  ASSERT_TRUE(loop.run(1));
  ASSERT_TRUE(controller->flags.loaded.contains(url));
  const QImage& image = controller->flags.loaded.at(url).image;
  EXPECT_EQ(image.size(), QSize(40, 40));
  // The stored picture is already the round cut: its corner is clear and its centre blue.
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(image.pixelColor(20, 20), QColor(0, 0, 255));
  ensure_flag(*controller, url);
  EXPECT_EQ(threads.size(), 1u) << "loaded";
  // The selected location carries this icon URL, so the arrival of the flag must also refresh the
  // selected row, without another call from the test.
  EXPECT_TRUE(window->app_state().selected_server().has_flag);
  EXPECT_TRUE(window->app_state().selected_server().flag.startsWith("data:image/png;base64,"));
  // The controller works with the loop, timers and clocks that are local to this test, so the slot
  // is emptied before they go.
  AppControllerSlot::clear();
}

}  // namespace
}  // namespace kuvo_client
