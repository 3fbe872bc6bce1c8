/*
 * Checks how the account number reaches the clipboard and how links reach the browser, by putting
 * recording programs on PATH and reading back what they were started with. A recording has the
 * form "name arguments|input", so one comparison covers the chosen tool, its arguments and the
 * text piped into it. The outcome is also read from the toast, the copied flag and the log.
 * Recordings are deleted between cases, so that a case cannot pass on what an earlier one left
 * behind.
 */
#include "src/core/desktop/clipboard_links.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "kuvo/settings.h"
#include "src/core/tests/link_harness.h"
#include "src/core/tests/recording_tools.h"
#include "src/core/tests/scoped_environment.h"
#include "src/core/tests/scoped_variables.h"
#include "src/i18n/lookup.h"

namespace kuvo_client {
namespace {

using testing::ControllerHarness;
using testing::LogFile;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::ScopedVariables;
using testing::TempFolder;

TEST(ClipboardLinks, UrlEncodingAndTheSubscriptionAddress) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"a b+c&d=e?", "a%20b%2Bc%26d%3De%3F"},
      {"ж", "%D0%B6"},
      {"", ""},
  };
  // Escapes are made byte by byte, so the two UTF-8 bytes of one Cyrillic letter give two escapes,
  // and a space becomes %20 rather than a plus.
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.text), c.encoded) << c.text;
  EXPECT_EQ(subscription_url("1234567890123456", "ab/cd+lin"),
            std::string(kuvo::settings::website_base) +
                "/app?code=1234567890123456&device_id=ab%2Fcd%2Blin&source=windows&open=subscription");
}

// Tools on PATH are recording fakes.
class DesktopToolsTest : public ::testing::Test {
 protected:
  // A tool may exit before it has read its input; with the default action, the SIGPIPE from that
  // write would end the whole test program.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void add_tool(const std::string& name) { testing::add_recording_tool(bin.path(), record.path(), name); }
  std::string recorded(const std::string& name) { return testing::recorded_by_tool(record.path(), name); }
  std::string toast() { return h.window->app_state().toast_text().toStdString(); }
  static std::string text(std::string_view key) { return std::string(kuvo::i18n::translate(0, key)); }

  // The order of these members matters: the folders must exist before the two guards name them in
  // HOME and PATH, and the harness comes last so that it is built with both in place.
  TempFolder home;
  TempFolder bin;
  TempFolder record;
  ScopedEnvironment environment{{{"HOME", home.path().string()}}};
  ScopedVariables path{{{"PATH", bin.path().string()}}};
  ControllerHarness h{home.path() / "no-kuvocore"};
};

TEST_F(DesktopToolsTest, CopiesThroughTheFirstToolThatStarts) {
  const struct {
    const char* name;
    bool wayland;
    std::vector<std::string> tools;
    std::string used;
  } cases[] = {
      {"x11 order", false, {"xclip", "xsel", "wl-copy"}, "xclip -selection clipboard|"},
      {"wayland order", true, {"xclip", "xsel", "wl-copy"}, "wl-copy |"},
      {"wayland without wl-copy", true, {"xclip", "xsel"}, "xclip -selection clipboard|"},
      {"xsel alone", false, {"xsel"}, "xsel --clipboard --input|"},
  };
  // The separators are irregular on purpose: they are dropped and the 16 digits regrouped by four,
  // giving "1234 5678 9012 3456" in each case.
  h.controller->account.code = "12 34-5678901234 56";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, otherwise xclip from the first case would still be
    // there when xsel is meant to be alone.
    std::filesystem::remove_all(bin.path());
    std::filesystem::create_directories(bin.path());
    for (const auto& tool : c.tools) add_tool(tool);
    if (c.wayland)
      ::setenv("WAYLAND_DISPLAY", "", 1);  // set counts, whatever the value
    else
      ::unsetenv("WAYLAND_DISPLAY");
    // The flag would still be set from the case before, and the check below would then prove
    // nothing.
    h.window->app_state().write_number_copied(false);
    copy_to_clipboard(*h.controller);
    const std::string tool = c.used.substr(0, c.used.find(' '));
    EXPECT_EQ(recorded(tool), c.used + "1234 5678 9012 3456");
    std::filesystem::remove(record.path() / tool);
    EXPECT_EQ(toast(), text("toast_copied"));
    EXPECT_TRUE(h.window->app_state().number_copied());
  }
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST_F(DesktopToolsTest, ClipboardOwnerFirstEmptyNumberAndNoTool) {
  add_tool("xclip");
  std::vector<std::string> owned;
  h.controller->services.x11_clipboard = [&](const std::string& t) {
    owned.push_back(t);
    return true;
  };
  copy_to_clipboard(*h.controller);  // no number: the empty text
  // An empty number is handed over like any other text and counts as copied.
  EXPECT_EQ(owned, (std::vector<std::string>{""}));
  EXPECT_EQ(toast(), text("toast_copied"));
  // An owner that fails hands over to the tools.
  h.controller->services.x11_clipboard = [](const std::string&) { return false; };
  h.controller->account.code = "1234";
  copy_to_clipboard(*h.controller);
  EXPECT_EQ(recorded("xclip"), "xclip -selection clipboard|1234");

  // PATH holds nothing but this folder, so a clipboard tool installed on the machine cannot step
  // in.
  std::filesystem::remove(bin.path() / "xclip");
  h.window->app_state().write_number_copied(false);
  const std::size_t mark = LogFile::get().mark();
  copy_to_clipboard(*h.controller);
  EXPECT_EQ(toast(), text("err_copy_failed"));
  EXPECT_FALSE(h.window->app_state().number_copied());
  EXPECT_NE(LogFile::get().since(mark).find("[kuvo] " + std::string(kNoClipboardLog)), std::string::npos);
}

TEST_F(DesktopToolsTest, LinksGoToXdgOpen) {
  add_tool("xdg-open");
  h.controller->account.code = "1111222233334444";
  h.controller->account.device_id = "a/b";
  // Two words stand for pages of the website; the other links are passed on as they are, even with
  // a space that is not encoded.
  const struct {
    std::string link;
    std::string opened;
  } cases[] = {
      {"privacy", std::string(kuvo::settings::website_base) + "/privacy"},
      {"subscription", subscription_url("1111222233334444", "a/b")},
      {"mailto:help@kuvo.example", "mailto:help@kuvo.example"},
      {"https://t.example/x y", "https://t.example/x y"},
  };
  for (const auto& c : cases) {
    open_web_page(*h.controller, c.link);
    EXPECT_EQ(recorded("xdg-open"), "xdg-open " + c.opened + "|") << c.link;
    std::filesystem::remove(record.path() / "xdg-open");
  }
  EXPECT_NE(subscription_url("1", "a/b").find("device_id=a%2Fb"), std::string::npos);
  std::filesystem::remove(bin.path() / "xdg-open");
  const std::size_t mark = LogFile::get().mark();
  open_url("https://x.example");
  EXPECT_NE(LogFile::get().since(mark).find("[kuvo] xdg-open не запустился: "), std::string::npos);
}

}  // namespace
}  // namespace kuvo_client
