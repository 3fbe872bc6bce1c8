// A flag's reply: only a 2xx body within 512 KiB becomes a picture's bytes.
#include <gtest/gtest.h>

#include "src/core/api/flag_fetch.h"

namespace kuvo_client {
namespace {

TEST(FlagReplyBody, RefusesFailuresOtherStatusesAndLongBodies) {
  // The longest body still accepted: 524288 bytes pass, and one more is refused.
  const std::string most(524288, 'x');
  // When the last field of a reply is true, even an empty 200 body is refused as too long. A 302
  // is a failure like a 404, and a transport error keeps its own text.
  const struct {
    HttpResult reply;
    std::expected<std::string, std::string> body;
  } cases[] = {
      {HttpReply{200, "png", false}, "png"},
      {HttpReply{200, most, false}, most},
      {HttpReply{200, most + "x", false}, std::unexpected("ответ длиннее 524288 байт")},
      {HttpReply{200, "", true}, std::unexpected("ответ длиннее 524288 байт")},
      {HttpReply{404, "missing", false}, std::unexpected("HTTP 404")},
      {HttpReply{302, "", false}, std::unexpected("HTTP 302")},
      {std::unexpected(std::string("Protocol \"http\" not supported")),
       std::unexpected(std::string("Protocol \"http\" not supported"))},
  };
  for (const auto& c : cases) {
    // A failed transfer has no status, so its error text names the case.
    SCOPED_TRACE(c.reply ? std::to_string(c.reply->status) : c.reply.error());
    EXPECT_EQ(flag_reply_body(c.reply), c.body);
  }
}

}  // namespace
}  // namespace kuvo_client
