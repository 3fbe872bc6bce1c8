#pragma once
// The BIO the TLS library reads the socket's bytes from: it reads them straight out of
// the buffer the socket read filled. A memory BIO would zero-fill its own storage for
// each write, copy the bytes in, and shift what is left to the front after every read
// (twice per record: header, then body), which on a download costs more than the copy.
#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kuvo_tls {

struct InboundBuffer {
  explicit InboundBuffer(std::size_t size) : bytes(size) {}

  // Room for the next socket read, after moving unread bytes to the front (none are left
  // whenever the library asks for more, so nothing moves in practice).
  std::span<std::uint8_t> room();
  void filled(std::size_t n) { end += n; }
  std::size_t unread() const { return end - begin; }

  std::vector<std::uint8_t> bytes;  // zeroed once; only [begin, end) is ever read
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;  // the socket reached its end: an empty buffer then reads as the end
};

// A BIO reading from `buffer`, which must outlive it. Empty: "retry" (wait for the
// socket) until `ended` is set, then the end of the stream.
BIO* new_inbound_bio(InboundBuffer* buffer);

}  // namespace kuvo_tls
