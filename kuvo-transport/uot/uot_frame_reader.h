#pragma once
// Reads one UDP-over-TCP frame from whatever bytes the stream hands over, however they
// are split. The reader asks for the bytes of one field at a time (never past the
// frame), so nothing of the next frame is taken; the payload goes straight into the
// caller's buffer.
//
//   UotFrameReader reader(connected, destination, port, buffer);
//   while (!reader.done()) {
//     n = read_some(reader.want());          // 0: the stream ended
//     if (n == 0) fail(reader.ended());
//     if (auto step = reader.advance(n); !step) fail(step.error());
//   }
#include <array>
#include <cstdint>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/target_host.h"

namespace kuvo_transport {

struct UotDatagram {
  std::size_t size = 0;  // bytes placed at the start of the buffer
  kuvo_common::TargetHost source{std::string()};
  std::uint16_t port = 0;
};

class UotFrameReader {
 public:
  // A connected stream's frames carry no address: they come from `destination`.
  UotFrameReader(bool connected, const kuvo_common::TargetHost& destination, std::uint16_t port,
                 std::span<std::uint8_t> buffer);

  bool done() const { return field_ == Field::Done; }
  // Where the next bytes of the stream go; never empty until done().
  std::span<std::uint8_t> want();
  // `n` bytes (1 up to want().size()) were placed in want().
  kuvo_common::EngineResult<void> advance(std::size_t n);
  // The failure for a stream that ends here.
  kuvo_common::EngineError ended() const;
  // The datagram, once done().
  const UotDatagram& datagram() const { return datagram_; }

 private:
  enum class Field : std::uint8_t { Type, V4, V6, NameLength, Name, Port, Length, Payload, Done };

  void enter(Field field, std::size_t size);
  kuvo_common::EngineResult<void> finish_field();

  std::span<std::uint8_t> buffer_;
  Field field_ = Field::Type;
  std::size_t size_ = 1;  // bytes the current field takes
  std::size_t have_ = 0;  // of them already here
  std::array<std::uint8_t, 255> scratch_{};
  UotDatagram datagram_;
};

}  // namespace kuvo_transport
