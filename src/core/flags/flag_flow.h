#pragma once
// The flags of the server list: each URL fetched once (or read from the disk cache) on a
// thread of its own, decoded and cut round there, and kept on the UI thread for the
// rows. A URL without a picture may be tried again later.
#include <QImage>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "src/core/flags/flag_images.h"

namespace kuvo_client {

class AppController;
struct AccountServer;

struct FlagPicture {
  QImage image;
  // What the rows show: the picture as a data URL.
  std::string shown;
};

// UI thread only.
struct FlagCache {
  std::map<std::string, FlagPicture> loaded;
  std::set<std::string> downloading;
};

struct FlagResult {
  std::string url;
  std::optional<DecodedImage> image;
  std::string shown;
};

// UI thread: starts the download unless the URL is loaded or on its way.
void ensure_flag(AppController& controller, const std::string& url);
// The download thread's work.
FlagResult download_flag(const AccountServer& server, const std::string& url);
// UI thread: keeps a picture and refreshes the lists.
void store_flag(AppController& controller, FlagResult result);
// The shown picture of a URL, empty when none is loaded.
std::string shown_flag(const AppController& controller, const std::string& url);

}  // namespace kuvo_client
