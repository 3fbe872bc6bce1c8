/*
 * Performs the hysteria2 login as one HTTP/3 POST over a QUIC link and reports the hysteria-udp
 * flag of the reply. authenticate opens the control and QPACK streams, sends the request as a
 * single HEADERS frame and ends its side of that stream. read_reply then uses FrameReader to cut
 * frames out of reads of arbitrary size until the first HEADERS frame, and judge_reply turns its
 * fields into the flag or an error. A failure in any step up to the verdict ends the exchange and
 * is returned as an EngineError.
 */
#include "kuvo-transport/hysteria2/auth.h"

#include <fmt/format.h>

#include <vector>

#include "kuvo-common/restriction.h"
#include "kuvo-common/varint.h"
#include "kuvo-transport/hysteria2/padding.h"

namespace kuvo_transport::hysteria2 {

using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;

namespace {

// HTTP/3 (RFC 9114): stream types and frame types this exchange uses.
constexpr std::uint8_t kControlStream = 0x00;
constexpr std::uint8_t kQpackEncoderStream = 0x02;
constexpr std::uint8_t kQpackDecoderStream = 0x03;
constexpr std::uint64_t kSettingsFrame = 0x04;
constexpr std::uint64_t kHeadersFrame = 0x01;
constexpr std::size_t kReadChunk = 4096;

EngineError early_eof() {
  return EngineError::io(IoError::with_text(IoErrorKind::UnexpectedEof, "early eof"));
}

// Buffered frame reading on the request stream.
class FrameReader {
 public:
  // The link is held by reference, so it must outlive the reader.
  FrameReader(QuicLink& link, std::uint64_t stream) : link_(link), stream_(stream) {}

  asio::awaitable<EngineResult<std::uint64_t>> varint() {
    auto first = co_await fill(1);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // The top two bits of a QUIC varint's first byte give its length as a power of two. For 0x41
    // 0x2C, 0x41 >> 6 is 1, so the length is 2 and the value is 300.
    const std::size_t length = std::size_t{1} << (buffer_[at_] >> 6);
    auto all = co_await fill(length);
    if (!all) co_return std::unexpected(std::move(all.error()));
    // The position is taken only now because fill may have compacted the buffer and reset at_ to
    // 0.
    auto decoded = kuvo_common::decode_varint(std::span(buffer_).subspan(at_, length));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    at_ += length;
    co_return decoded->value;
  }

  // The whole length is gathered in memory before anything is returned, so callers must bound a
  // length that came from the peer first.
  asio::awaitable<EngineResult<std::vector<std::uint8_t>>> take(std::size_t length) {
    auto ready = co_await fill(length);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    std::vector<std::uint8_t> out(buffer_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
    at_ += length;
    co_return out;
  }

 private:
  // At least `length` unread bytes, or early eof.
  asio::awaitable<EngineResult<void>> fill(std::size_t length) {
    while (buffer_.size() - at_ < length) {
      // Checked only when bytes are lacking, so data that arrived together with the end of the
      // stream is still handed out.
      if (fin_) co_return std::unexpected(early_eof());
      // Consumed bytes are dropped only when more must be read; requests served from the buffer
      // just advance at_.
      if (at_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
      }
      chunk_.resize(kReadChunk);
      auto read = co_await link_.read(stream_, chunk_);
      if (!read)
        co_return std::unexpected(EngineError::io(IoError::with_text(IoErrorKind::Other, read.error().text)));
      buffer_.insert(buffer_.end(), chunk_.begin(),
                     chunk_.begin() + static_cast<std::ptrdiff_t>(read->bytes));
      fin_ = read->fin;
    }
    co_return EngineResult<void>{};
  }

  QuicLink& link_;
  std::uint64_t stream_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> chunk_;
  // Offset of the first unread byte in buffer_. It never passes the end, which keeps the unsigned
  // subtraction in fill from wrapping.
  std::size_t at_ = 0;
  bool fin_ = false;
};

// Opens a unidirectional stream and writes its opening bytes.
asio::awaitable<EngineResult<std::uint64_t>> open_uni_with(QuicLink& link, std::vector<std::uint8_t> bytes,
                                                           std::string_view open_prefix,
                                                           std::string_view write_prefix) {
  // The bytes are a by-value parameter and so live in the coroutine frame through the awaited
  // write. The prefixes are only views, and the caller must keep their text alive, as string
  // literals do.
  auto id = co_await link.open_uni();
  if (!id) co_return std::unexpected(EngineError::other(fmt::format("{}{}", open_prefix, id.error().text)));
  auto written = co_await link.write(*id, bytes);
  if (!written) {
    co_return std::unexpected(EngineError::other(fmt::format("{}{}", write_prefix, written.error().text)));
  }
  co_return *id;
}

// Frames of other types before the reply are read and discarded; the first HEADERS frame is
// decoded and ends the loop.
asio::awaitable<EngineResult<HeaderList>> read_reply(QuicLink& link, std::uint64_t stream) {
  FrameReader reader(link, stream);
  for (;;) {
    auto type = co_await reader.varint();
    if (!type) co_return std::unexpected(std::move(type.error()));
    auto length = co_await reader.varint();
    if (!length) co_return std::unexpected(std::move(length.error()));
    if (*type != kHeadersFrame) {
      // A varint can announce up to 2^62 - 1 bytes, so the limit comes before both the cast to
      // size_t and the buffering in take.
      if (*length > kMaxReplyFrame) {
        co_return std::unexpected(EngineError::protocol("hysteria2: кадр HTTP/3 неприлично велик"));
      }
      auto skipped = co_await reader.take(static_cast<std::size_t>(*length));
      if (!skipped) co_return std::unexpected(std::move(skipped.error()));
      continue;
    }
    if (*length > kMaxReplyFrame) {
      co_return std::unexpected(EngineError::protocol("hysteria2: заголовки неприлично велики"));
    }
    auto block = co_await reader.take(static_cast<std::size_t>(*length));
    if (!block) co_return std::unexpected(std::move(block.error()));
    co_return decode_header_block(*block);
  }
}

}  // namespace

// The names starting with a colon are pseudo-header fields, which HTTP/3 requires ahead of the
// regular ones, so new fields belong after :path.
HeaderList auth_fields(const AuthRequest& request, std::string padding) {
  return {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", "hysteria"},
      {":path", "/auth"},
      {"hysteria-auth", request.password},
      {"hysteria-cc-rx", fmt::format("{}", request.receive_rate)},
      {"hysteria-padding", std::move(padding)},
  };
}

EngineResult<bool> judge_reply(const HeaderList& reply) {
  const HeaderField* status = nullptr;
  for (const HeaderField& field : reply) {
    if (field.name == ":status") {
      status = &field;
      break;
    }
  }
  if (status == nullptr) return std::unexpected(EngineError::protocol("hysteria2: в ответе нет статуса"));
  if (status->value != kAuthAccepted) {
    // Set only when a status is present and differs from the accepted one; a reply without a
    // status is a protocol error and leaves the restriction alone.
    kuvo_common::set_restriction(kuvo_common::kRestrictionAuthRefused);
    return std::unexpected(EngineError::server(fmt::format("hysteria2: нода ответила {}", status->value)));
  }
  const std::string udp = find_header(reply, "hysteria-udp");
  // The comparison is exact: "true" and "1" give true, while anything else, "True" included, gives
  // false without failing the login.
  return udp == "true" || udp == "1";
}

// The link is shared by value so that it stays alive across the suspensions; the helpers below
// borrow it by plain reference.
asio::awaitable<EngineResult<bool>> authenticate(std::shared_ptr<QuicLink> link, AuthRequest request) {
  std::vector<std::uint8_t> control(1, kControlStream);
  // A SETTINGS frame of length 0 follows the stream type. HTTP/3 wants SETTINGS as the first frame
  // on the control stream, even when there is nothing to set.
  kuvo_common::put_varint(control, kSettingsFrame);
  kuvo_common::put_varint(control, 0);
  auto control_id =
      co_await open_uni_with(*link, control, "hysteria2: управляющий поток: ", "hysteria2: SETTINGS: ");
  if (!control_id) co_return std::unexpected(std::move(control_id.error()));
  // The QPACK streams carry their type byte and nothing else.
  std::vector<std::uint8_t> encoder(1, kQpackEncoderStream);
  auto encoder_id = co_await open_uni_with(*link, std::move(encoder),
                                           "hysteria2: поток QPACK: ", "hysteria2: поток QPACK: ");
  if (!encoder_id) co_return std::unexpected(std::move(encoder_id.error()));
  std::vector<std::uint8_t> decoder(1, kQpackDecoderStream);
  auto decoder_id = co_await open_uni_with(*link, std::move(decoder),
                                           "hysteria2: поток QPACK: ", "hysteria2: поток QPACK: ");
  if (!decoder_id) co_return std::unexpected(std::move(decoder_id.error()));

  auto request_id = co_await link->open_bi();
  if (!request_id) {
    co_return std::unexpected(
        EngineError::other(fmt::format("hysteria2: поток запроса: {}", request_id.error().text)));
  }
  const std::vector<std::uint8_t> block =
      encode_header_block(auth_fields(request, random_padding(kAuthPaddingLow, kAuthPaddingHigh)));
  std::vector<std::uint8_t> frame;
  // The 16 spare bytes cover the frame type and length, two varints of at most 8 bytes each.
  frame.reserve(block.size() + 16);
  kuvo_common::put_varint(frame, kHeadersFrame);
  kuvo_common::put_varint(frame, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  auto sent = co_await link->write(*request_id, frame);
  if (!sent) {
    co_return std::unexpected(
        EngineError::other(fmt::format("hysteria2: запрос не ушёл: {}", sent.error().text)));
  }
  // The request has no body, so ending the sending side tells the server it is complete. This has
  // to happen before the wait for the reply.
  auto finished = co_await link->finish(*request_id);
  if (!finished) co_return std::unexpected(EngineError::other("hysteria2: closed stream"));

  auto reply = co_await read_reply(*link, *request_id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto udp = judge_reply(*reply);
  // A refusal leaves here with the control and QPACK streams still open; they are ended only after
  // an accepted reply.
  if (!udp) co_return udp;

  // Nothing more goes over HTTP/3: the sending sides end; the reply was read to its end.
  (void)co_await link->finish(*control_id);
  (void)co_await link->finish(*encoder_id);
  (void)co_await link->finish(*decoder_id);
  co_return udp;
}

}  // namespace kuvo_transport::hysteria2
