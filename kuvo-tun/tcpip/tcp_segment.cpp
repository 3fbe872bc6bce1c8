/*
 * Converts between TCP header bytes and TcpRepr in both directions. Incoming bytes pass the length
 * checks of TcpSegment::check() before a field is read, then parse() verifies the checksum and
 * hands over to parse_trusted(), which walks the options. Outgoing headers are sized by
 * header_len(), written by emit_header() with a zero checksum, and completed by one of the two
 * fill functions. Those run last, because the full checksum covers the payload and both need the
 * final segment length.
 */
#include "kuvo-tun/tcpip/tcp_segment.h"

#include "kuvo-tun/tcpip/checksum.h"
#include "kuvo-tun/tcpip/ip_packet.h"

namespace kuvo_tun::tcpip {

namespace {

constexpr std::uint8_t kOptEnd = 0;
constexpr std::uint8_t kOptNop = 1;
constexpr std::uint8_t kOptMss = 2;
constexpr std::uint8_t kOptWindowScale = 3;
constexpr std::size_t kOptMssLen = 4;
constexpr std::size_t kOptWindowScaleLen = 3;

}  // namespace

// The accessors index the header without checks of their own and rely on the minimum length
// established here.
std::expected<TcpSegment, ParseError> TcpSegment::check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTcpHeaderLen) return std::unexpected(ParseError::Truncated);
  // The upper four bits count 32-bit words: 0x50 means 5 words, or 20 bytes without options, and
  // 0x80 means 32 bytes.
  const std::size_t offset = static_cast<std::size_t>(bytes[12] >> 4) * 4;
  if (offset < kTcpHeaderLen || offset > bytes.size()) return std::unexpected(ParseError::BadHeaderLength);
  return TcpSegment(bytes);
}

std::uint16_t TcpSegment::src_port() const { return load_u16(&bytes_[0]); }
std::uint16_t TcpSegment::dst_port() const { return load_u16(&bytes_[2]); }
std::uint32_t TcpSegment::seq() const { return load_u32(&bytes_[4]); }
std::uint32_t TcpSegment::ack() const { return load_u32(&bytes_[8]); }
std::uint16_t TcpSegment::window() const { return load_u16(&bytes_[14]); }

bool TcpSegment::checksum_ok(const kuvo_common::IpAddr& src, const kuvo_common::IpAddr& dst) const {
  Checksum sum;
  add_pseudo_header(sum, src, dst, kProtocolTcp, static_cast<std::uint32_t>(bytes_.size()));
  sum.add(bytes_);
  // The sum includes the stored checksum field, so an intact segment folds to all ones and its
  // complement is 0.
  return sum.finish() == 0;
}

std::expected<TcpRepr, ParseError> TcpRepr::parse(std::span<const std::uint8_t> segment,
                                                  const kuvo_common::IpAddr& src,
                                                  const kuvo_common::IpAddr& dst) {
  auto view = TcpSegment::check(segment);
  if (!view) return std::unexpected(view.error());
  if (!view->checksum_ok(src, dst)) return std::unexpected(ParseError::BadChecksum);
  return parse_trusted(segment);
}

// The returned payload is a view into `segment`, so those bytes must outlive the result.
std::expected<TcpRepr, ParseError> TcpRepr::parse_trusted(std::span<const std::uint8_t> segment) {
  auto view = TcpSegment::check(segment);
  if (!view) return std::unexpected(view.error());
  TcpRepr r;
  r.src_port = view->src_port();
  r.dst_port = view->dst_port();
  if (r.src_port == 0 || r.dst_port == 0) return std::unexpected(ParseError::BadPort);
  r.seq = SeqNumber(view->seq());
  r.ack = SeqNumber(view->ack());
  r.flags = view->flags();
  r.window = view->window();
  r.payload = view->payload();
  auto opts = view->options();
  while (!opts.empty()) {
    const std::uint8_t kind = opts[0];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      opts = opts.subspan(1);
      continue;
    }
    // The length byte counts the kind and length bytes too. A value below 2 is rejected because 0
    // would keep the loop on the same option forever, and one beyond the remaining bytes would
    // make subspan() overrun.
    if (opts.size() < 2 || opts[1] < 2 || opts[1] > opts.size())
      return std::unexpected(ParseError::BadOption);
    const std::size_t len = opts[1];
    if (kind == kOptMss) {
      if (len != kOptMssLen) return std::unexpected(ParseError::BadOption);
      // If the option is repeated, the last one wins.
      r.mss = load_u16(&opts[2]);
    } else if (kind == kOptWindowScale) {
      if (len != kOptWindowScaleLen) return std::unexpected(ParseError::BadOption);
      r.window_scale = std::min(opts[2], kMaxWindowScale);
    }
    // Unknown kinds also get here and are skipped by their stated length.
    opts = opts.subspan(len);
  }
  return r;
}

std::size_t TcpRepr::header_len() const {
  std::size_t opts = 0;
  if (mss) opts += kOptMssLen;
  if (window_scale) opts += kOptWindowScaleLen + 1;  // a NOP keeps the header aligned
  // With both options this is 20 + 4 + 4 = 28 bytes.
  return kTcpHeaderLen + (opts + 3) / 4 * 4;
}

void TcpRepr::emit_header(std::span<std::uint8_t> out) const {
  std::uint8_t* p = out.data();
  const std::size_t len = header_len();
  store_u16(p, src_port);
  store_u16(p + 2, dst_port);
  store_u32(p + 4, seq.value());
  store_u32(p + 8, has(tcp_flags::kAck) ? ack.value() : 0);
  // The division comes before the shift: 28 bytes are 7 words, stored as 0x70. The low four bits
  // stay zero.
  p[12] = static_cast<std::uint8_t>(len / 4 << 4);
  p[13] = flags;
  store_u16(p + 14, window);
  store_u16(p + 16, 0);
  store_u16(p + 18, 0);  // urgent pointer: urgent data is not sent
  std::uint8_t* o = p + kTcpHeaderLen;
  if (mss) {
    o[0] = kOptMss;
    o[1] = kOptMssLen;
    store_u16(o + 2, *mss);
    o += kOptMssLen;
  }
  if (window_scale) {
    // The NOP comes first and fills the fourth byte that header_len() counted for this three-byte
    // option.
    o[0] = kOptNop;
    o[1] = kOptWindowScale;
    o[2] = kOptWindowScaleLen;
    o[3] = *window_scale;
    o += kOptWindowScaleLen + 1;
  }
  while (o < p + len) *o++ = kOptEnd;
}

void TcpRepr::fill_checksum(std::span<std::uint8_t> segment, const kuvo_common::IpAddr& src,
                            const kuvo_common::IpAddr& dst) {
  // The field lies inside the summed bytes, so an old value left here would distort the result.
  store_u16(&segment[16], 0);
  Checksum sum;
  add_pseudo_header(sum, src, dst, kProtocolTcp, static_cast<std::uint32_t>(segment.size()));
  sum.add(segment);
  store_u16(&segment[16], sum.finish());
}

// The segment's bytes are not read here, only its size, so the field needs no clearing first.
void TcpRepr::fill_partial_checksum(std::span<std::uint8_t> segment, const kuvo_common::IpAddr& src,
                                    const kuvo_common::IpAddr& dst) {
  Checksum sum;
  add_pseudo_header(sum, src, dst, kProtocolTcp, static_cast<std::uint32_t>(segment.size()));
  // finish() complements the folded sum; the field wants it uncomplemented.
  store_u16(&segment[16], static_cast<std::uint16_t>(~sum.finish()));
}

}  // namespace kuvo_tun::tcpip
