#pragma once
// read_varint: reads one QUIC variable-length integer from an asynchronous byte
// stream (anything with `read_some(std::span<std::uint8_t>)` awaitable returning
// std::expected<std::size_t, IoError>, where 0 means the end of the stream).
//
//   EngineResult<std::uint64_t> length = co_await read_varint(stream);
//
// A stream that ends before the first byte fails with Io, kind UnexpectedEof,
// "unexpected end of file"; one that ends inside the remaining bytes with the same
// kind and "early eof". Read errors pass through as Io errors.
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "kuvo-common/engine_error.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/varint.h"

namespace kuvo_common::runtime {

template <class S>
concept AsyncByteReader = requires(S& stream, std::span<std::uint8_t> buffer) {
  { stream.read_some(buffer) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

inline constexpr std::string_view kEarlyEofText = "early eof";

template <AsyncByteReader S>
asio::awaitable<EngineResult<std::uint64_t>> read_varint(S& stream) {
  std::uint8_t bytes[8];
  auto first = co_await stream.read_some(std::span<std::uint8_t>(bytes, 1));
  if (!first) co_return std::unexpected(EngineError::io(std::move(first.error())));
  if (*first == 0) co_return std::unexpected(EngineError::io(IoError::of_kind(IoErrorKind::UnexpectedEof)));
  const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
  std::size_t have = 1;
  while (have < length) {
    auto got = co_await stream.read_some(std::span<std::uint8_t>(bytes + have, length - have));
    if (!got) co_return std::unexpected(EngineError::io(std::move(got.error())));
    if (*got == 0) {
      co_return std::unexpected(
          EngineError::io(IoError::with_text(IoErrorKind::UnexpectedEof, std::string(kEarlyEofText))));
    }
    have += *got;
  }
  auto decoded = decode_varint(std::span<const std::uint8_t>(bytes, length));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return decoded->value;
}

}  // namespace kuvo_common::runtime
