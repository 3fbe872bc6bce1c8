#pragma once
// One HTTPS exchange as the account-server client sees it, apart from how it is carried.
#include <expected>
#include <string>
#include <vector>

namespace kuvo_client {

// Reply bodies beyond this are not read.
inline constexpr std::size_t kMaxReplyBody = 4 * 1024 * 1024;

struct HttpRequest {
  std::string url;
  bool post = false;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // The body passed kMaxReplyBody; `body` then holds nothing.
  bool body_too_long = false;
};

// A transport failure: the HTTP library's error text.
using HttpResult = std::expected<HttpReply, std::string>;

// What carries requests: the curl agent in the program, a table in tests.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Safe to call from several threads at once.
  virtual HttpResult perform(const HttpRequest& request) = 0;
};

}  // namespace kuvo_client
