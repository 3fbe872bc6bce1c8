#pragma once
// Copying the account number to the system clipboard and opening web pages in the
// user's browser.
#include <string>
#include <string_view>

namespace kuvo_client {

class AppController;

inline constexpr std::string_view kNoClipboardLog =
    "буфер обмена недоступен: нет ни X11, ни wl-copy/xclip/xsel";

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string url_encode(std::string_view text);
// The subscription page of the website for the logged-in account.
std::string subscription_url(std::string_view code, std::string_view device_id);

// The number through the window system's clipboard owner, else the first clipboard tool
// that starts; "toast_copied", or the log line and "err_copy_failed".
void copy_to_clipboard(AppController& controller);
// "privacy", "subscription" or an address.
void open_web_page(AppController& controller, const std::string& link);
void open_subscription_site(AppController& controller);
void open_url(const std::string& url);

}  // namespace kuvo_client
