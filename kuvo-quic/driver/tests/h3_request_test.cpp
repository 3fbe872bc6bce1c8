// The hand-written HTTP/3 of the real-UDP tests: the request's field section in QPACK's
// static forms, and a response read in any pieces.
#include "kuvo-quic/driver/tests/h3_request.h"

#include <gtest/gtest.h>

namespace kuvo_quic_test {
namespace {

TEST(H3Request, GetIsOneHeadersFrameOfStaticIndexesAndPlainLiterals) {
  const std::vector<std::uint8_t> expected{0x01, 0x13,                      // HEADERS, 19 bytes
                                           0x00, 0x00,                      // no dynamic table
                                           0xd1, 0xd7,                      // :method GET, :scheme https
                                           0x50, 0x04, 'h', 'o', 's', 't',  // :authority "host"
                                           0x51, 0x07, '/', '1', '0', '0', '0', '0', '0'};  // :path "/100000"
  EXPECT_EQ(h3_get_request("host", "/100000"), expected);
  // A value of 127 bytes or more takes QPACK's multi-byte length.
  const auto long_path = h3_get_request("h", std::string(200, 'a'));
  EXPECT_EQ(std::vector<std::uint8_t>(long_path.begin() + 10, long_path.begin() + 13),
            (std::vector<std::uint8_t>{0x51, 0x7f, 200 - 127}));
}

TEST(H3Request, ResponseCountsDataAcrossAnySplitAndSkipsOtherFrames) {
  std::vector<std::uint8_t> stream{0x01, 0x03, 0x00, 0x00, 0xd9,  // HEADERS :status 200
                                   0x21, 0x02, 0xaa, 0xbb};       // a reserved frame type
  // DATA of 300 bytes (a two-byte length), then an empty DATA and one of 5 bytes.
  std::vector<std::uint8_t> body(300);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  stream.insert(stream.end(), {0x00, 0x41, 0x2c});
  stream.insert(stream.end(), body.begin(), body.end());
  stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05});
  body.insert(body.end(), {0x01, 0x02, 0x03, 0x04, 0x05});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    // The sink gets the body and nothing else (no frame headers, no other frames), in order.
    std::vector<std::uint8_t> sunk;
    H3ResponseReader reader(
        [&](std::span<const std::uint8_t> bytes) { sunk.insert(sunk.end(), bytes.begin(), bytes.end()); });
    for (std::size_t at = 0; at < stream.size(); at += piece)
      reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
    EXPECT_EQ(reader.body_bytes(), 305u) << "pieces of " << piece;
    EXPECT_EQ(reader.status(), 200) << "pieces of " << piece;
    EXPECT_EQ(sunk, body) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace kuvo_quic_test
