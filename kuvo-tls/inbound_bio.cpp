/*
 * Lets the TLS library read straight from an InboundBuffer through a custom BIO. The socket side
 * fills the span from room() and reports it with filled(); inbound_read then copies from begin and
 * advances it. Both sides share the buffer without a lock.
 */
#include "kuvo-tls/inbound_bio.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kuvo_tls {

namespace {

int inbound_read(BIO* bio, char* out, int length) {
  BIO_clear_retry_flags(bio);
  auto* buffer = static_cast<InboundBuffer*>(BIO_get_data(bio));
  if (length <= 0) return 0;
  const std::size_t n = std::min(buffer->unread(), static_cast<std::size_t>(length));
  if (n == 0) {
    // Unread bytes are delivered before the end is reported; 0 without a retry flag means the end,
    // -1 with it means wait.
    if (buffer->ended) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(out, buffer->bytes.data() + buffer->begin, n);
  buffer->begin += n;
  // Rewinding a drained buffer spares room() a memmove.
  if (buffer->begin == buffer->end) buffer->begin = buffer->end = 0;
  return static_cast<int>(n);
}

int inbound_write(BIO*, const char*, int) { return -1; }  // nothing writes into the socket's input

long inbound_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING: {
      const std::size_t n = static_cast<InboundBuffer*>(BIO_get_data(bio))->unread();
      return static_cast<long>(std::min<std::size_t>(n, LONG_MAX));
    }
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int inbound_create(BIO* bio) {
  // BIO_read refuses a BIO whose init flag is unset.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* inbound_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kuvo inbound");
    BIO_meth_set_create(m, inbound_create);
    BIO_meth_set_read(m, inbound_read);
    BIO_meth_set_write(m, inbound_write);
    BIO_meth_set_ctrl(m, inbound_ctrl);
    return m;
  }();
  return method;
}

}  // namespace

// With 8 bytes, begin 5 and end 8, three bytes move to the front and five are free. Growing may
// reallocate, so earlier spans become invalid.
std::span<std::uint8_t> InboundBuffer::room() {
  if (begin > 0) {
    std::memmove(bytes.data(), bytes.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  // A library that asked for more with the buffer full would wait forever: grow instead.
  if (end == bytes.size()) bytes.resize(bytes.size() * 2);
  return std::span(bytes).subspan(end);
}

BIO* new_inbound_bio(InboundBuffer* buffer) {
  BIO* bio = BIO_new(inbound_method());
  if (bio) BIO_set_data(bio, buffer);
  return bio;
}

}  // namespace kuvo_tls
