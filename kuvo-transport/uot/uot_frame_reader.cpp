/*
 * Parses one frame as a sequence of fields, each with a known size. The caller fills the span from
 * want() and reports the count to advance(), which waits until the field is complete and then lets
 * finish_field() store it and choose the next. Address and length bytes pass through the scratch
 * array, while payload bytes land in the caller's buffer.
 */
#include "kuvo-transport/uot/uot_frame_reader.h"

#include <fmt/format.h>

#include "kuvo-common/big_endian.h"
#include "kuvo-transport/uot/uot_address.h"
#include "kuvo-transport/uot/uot_texts.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::IoError;
using kuvo_common::IoErrorKind;
using kuvo_common::IpAddr;
using kuvo_common::TargetHost;

UotFrameReader::UotFrameReader(bool connected, const TargetHost& destination, std::uint16_t port,
                               std::span<std::uint8_t> buffer)
    : buffer_(buffer) {
  // A connected frame has no address to parse, so source and port are filled in now and reading
  // starts at the length.
  if (connected) {
    datagram_.source = destination;
    datagram_.port = port;
    enter(Field::Length, 2);
  } else {
    enter(Field::Type, 1);
  }
}

// Resetting the count makes the new field overwrite the scratch array from its start.
void UotFrameReader::enter(Field field, std::size_t size) {
  field_ = field;
  size_ = size;
  have_ = 0;
}

std::span<std::uint8_t> UotFrameReader::want() {
  // Asking for just the rest of the payload keeps the next frame's bytes in the stream.
  if (field_ == Field::Payload) return buffer_.subspan(have_, size_ - have_);
  if (field_ == Field::Done) return {};
  return std::span<std::uint8_t>(scratch_).subspan(have_, size_ - have_);
}

kuvo_common::EngineResult<void> UotFrameReader::advance(std::size_t n) {
  have_ += n;
  // A partial field is no error; the next want() starts after the bytes already here.
  if (have_ < size_) return {};
  return finish_field();
}

kuvo_common::EngineResult<void> UotFrameReader::finish_field() {
  namespace t = uot_addr_type;
  // Port and length are both two big-endian bytes at the start of the scratch array.
  const auto u16 = [this] { return kuvo_common::load_u16(scratch_.data()); };
  switch (field_) {
    case Field::Type:
      switch (scratch_[0]) {
        case t::kCompactV4: enter(Field::V4, 4); return {};
        case t::kCompactV6: enter(Field::V6, 16); return {};
        case t::kCompactName: enter(Field::NameLength, 1); return {};
        default:
          return std::unexpected(
              EngineError::protocol(fmt::format("{}0x{:x}", kUotAddrTypePrefix, scratch_[0])));
      }
    case Field::V4:
      datagram_.source = TargetHost(IpAddr::v4(scratch_[0], scratch_[1], scratch_[2], scratch_[3]));
      enter(Field::Port, 2);
      return {};
    case Field::V6: {
      IpAddr::V6Bytes bytes;
      std::copy_n(scratch_.begin(), bytes.size(), bytes.begin());
      datagram_.source = TargetHost(IpAddr::v6(bytes));
      enter(Field::Port, 2);
      return {};
    }
    case Field::NameLength:
      enter(Field::Name, scratch_[0]);
      // Waiting on an empty name would hand out an empty span, and the resulting zero-byte read
      // would look like the end of the stream.
      if (size_ > 0) return {};
      [[fallthrough]];  // an empty name: nothing to wait for
    case Field::Name: {
      // Here `size_` is the name's length, so the name must be read before enter() replaces it.
      auto host = read_uot_name(std::span<const std::uint8_t>(scratch_.data(), size_));
      if (!host) return std::unexpected(std::move(host.error()));
      datagram_.source = std::move(*host);
      enter(Field::Port, 2);
      return {};
    }
    case Field::Port:
      datagram_.port = u16();
      enter(Field::Length, 2);
      return {};
    case Field::Length: {
      const std::size_t length = u16();
      // Refused before any payload is read, never cut short: 100 bytes fail for a buffer of 99.
      if (length > buffer_.size()) {
        return std::unexpected(EngineError::protocol(
            fmt::format(fmt::runtime(kUotDatagramOverBufferFormat), length, buffer_.size())));
      }
      datagram_.size = length;
      // An empty datagram is complete already; a payload field of size 0 would again ask for an
      // empty span.
      enter(length == 0 ? Field::Done : Field::Payload, length);
      return {};
    }
    case Field::Payload: enter(Field::Done, 0); return {};
    case Field::Done: return {};
  }
  return {};
}

EngineError UotFrameReader::ended() const {
  // These fields report the early-end text even when none of their bytes has arrived.
  switch (field_) {
    case Field::V4:
    case Field::V6:
    case Field::Name:
    case Field::Payload:
      return EngineError::io(IoError::with_text(IoErrorKind::UnexpectedEof, std::string(kUotEarlyEof)));
    default: return EngineError::io(IoError::of_kind(IoErrorKind::UnexpectedEof));
  }
}

}  // namespace kuvo_transport
