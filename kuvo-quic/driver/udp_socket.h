#pragma once
// The UDP socket the QUIC endpoint sends and receives through, in eight slots: what a
// wrapper (the hysteria2 obfuscation) replaces or hands on. Nothing here waits except
// the poller's two readiness waits: a send that would block and a receive with nothing
// waiting say so, and the endpoint awaits the poller.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/udp.hpp>

namespace kuvo_quic {

// One send: `contents` as one datagram, or as datagrams of `segment_size` bytes each
// where the socket takes more than one segment per send.
struct UdpTransmit {
  asio::ip::udp::endpoint destination{};
  std::optional<std::uint8_t> ecn = std::nullopt;  // never set: no ECN marking is built
  std::span<const std::uint8_t> contents{};
  std::optional<std::size_t> segment_size = std::nullopt;
  std::optional<asio::ip::address> source = std::nullopt;
};

// One received datagram: it fills `length` bytes of its buffer; `stride` is the size of
// each segment in it (the length, with one segment per receive).
struct UdpReceiveMeta {
  asio::ip::udp::endpoint source;
  std::size_t length = 0;
  std::size_t stride = 0;
  std::optional<std::uint8_t> ecn;
  std::optional<asio::ip::address> destination;
};

// A receive poll: the number of datagrams put in the first buffers, nullopt when none
// waits, or the socket's error.
using UdpReceivePoll = std::expected<std::optional<std::size_t>, asio::error_code>;

class UdpPoller {
 public:
  virtual ~UdpPoller() = default;
  // Completes when a send may go through again (after asio::error::would_block).
  virtual asio::awaitable<asio::error_code> writable() = 0;
  // Completes when a receive may find a datagram (after a poll found none).
  virtual asio::awaitable<asio::error_code> readable() = 0;
  // Ends both waits at once with asio::error::operation_aborted (the endpoint stopping).
  virtual void cancel() = 0;
};

class UdpSocketInterface {
 public:
  virtual ~UdpSocketInterface() = default;
  // 1. What the socket is, for debug output.
  virtual std::string debug_text() const = 0;
  // 2. The readiness poller.
  virtual std::unique_ptr<UdpPoller> create_poller() = 0;
  // 3. Sends one transmit; asio::error::would_block when the socket is full.
  virtual std::expected<void, asio::error_code> try_send(const UdpTransmit& transmit) = 0;
  // 4. Takes waiting datagrams into `buffers`, one each, with their metadata.
  virtual UdpReceivePoll poll_receive(std::span<const std::span<std::uint8_t>> buffers,
                                      std::span<UdpReceiveMeta> meta) = 0;
  // 5.
  virtual std::expected<asio::ip::udp::endpoint, asio::error_code> local_address() const = 0;
  // 6. and 7.
  virtual std::size_t max_transmit_segments() const = 0;
  virtual std::size_t max_receive_segments() const = 0;
  // 8. Whether the network may fragment what this socket sends.
  virtual bool may_fragment() const = 0;
};

}  // namespace kuvo_quic
