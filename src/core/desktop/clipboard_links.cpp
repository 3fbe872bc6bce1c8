/*
 * Hands text and addresses to the desktop through helper programs. copy_to_clipboard tries the
 * window system's clipboard owner first and then the command-line tools; the page functions all
 * end in open_url, which runs xdg-open. Both paths use start_child and then reap_child, so a
 * helper counts as successful once it has started, whatever its exit status.
 */
#include "src/core/desktop/clipboard_links.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kuvo/settings.h"
#include "src/core/account/account_rules.h"
#include "src/core/app/app_controller.h"
#include "src/core/app/ui_actions.h"
#include "src/core/desktop/child_reaper.h"
#include "src/core/files/write_all.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {
namespace {

struct ClipboardTool {
  std::string program;
  std::vector<std::string> args;
};

std::vector<ClipboardTool> clipboard_tools() {
  const ClipboardTool wl{"wl-copy", {}};
  const ClipboardTool xclip{"xclip", {"-selection", "clipboard"}};
  const ClipboardTool xsel{"xsel", {"--clipboard", "--input"}};
  // The tool that fits the session comes first; the others remain as a fallback, since a tool that
  // starts ends the search.
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) return {wl, xclip, xsel};
  return {xclip, xsel, wl};
}

bool copy_with_tool(const std::string& text) {
  for (const auto& tool : clipboard_tools()) {
    const auto child = start_child(tool.program, tool.args, ChildInput::Pipe);
    // Only a failed start, such as a program that is not installed, moves on to the next tool.
    if (!child) continue;
    (void)write_all(child->stdin_fd, text);  // the tool's fate is not looked at
    ::close(child->stdin_fd);
    reap_child(child->pid);
    return true;
  }
  return false;
}

}  // namespace

std::string url_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the cast, bytes above 127 could be negative and format wrongly; "é" in UTF-8 becomes
    // "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

std::string subscription_url(std::string_view code, std::string_view device_id) {
  return fmt::format("{}/app?code={}&device_id={}&source=windows&open={}", kuvo::settings::website_base,
                     url_encode(code), url_encode(device_id), url_encode("subscription"));
}

void copy_to_clipboard(AppController& controller) {
  const std::string& code = controller.account.code;
  const std::string text = code.empty() ? std::string() : format_account_number(code);
  const auto& owner = controller.services.x11_clipboard;
  // The tools run only when there is no owner or it returns false. An empty account code still
  // goes through, as an empty text.
  if (!(owner && owner(text)) && !copy_with_tool(text)) {
    log_line(kClientPrefix, kNoClipboardLog);
    show_toast(controller, "err_copy_failed");
    return;
  }
  show_toast(controller, "toast_copied");
  if (auto window = controller.main_window.upgrade()) window->app_state().write_number_copied(true);
}

void open_web_page(AppController& controller, const std::string& link) {
  // The two known words are mapped to website pages; other text goes to xdg-open unchanged.
  if (link == "privacy")
    open_url(std::string(kuvo::settings::website_base) + "/privacy");
  else if (link == "subscription")
    open_subscription_site(controller);
  else
    open_url(link);
}

void open_subscription_site(AppController& controller) {
  open_url(subscription_url(controller.account.code, controller.account.device_id));
}

void open_url(const std::string& url) {
  const auto child = start_child("xdg-open", {url}, ChildInput::Inherit);
  // Only a failure to start is logged; an error xdg-open meets later is dropped with its status.
  if (!child) {
    log_line(kClientPrefix, fmt::format("xdg-open не запустился: {}", std::strerror(child.error())));
    return;
  }
  reap_child(child->pid);
}

}  // namespace kuvo_client
