/*
 * Compresses a log and encrypts it to a server's P-256 public key. seal_log_mode reads the whole
 * input and passes it to seal_log, which makes a one-time key pair, agrees on a secret with the
 * server's point, derives an AES key through derive_log_key and encrypts the output of gzip_log.
 * The point and nonce travel in the record, so the holder of the server's private key can derive
 * the same key if it also knows the label. Failures travel up as text, and the record is written
 * out only once it is complete.
 */
#include "kuvo-engine/seal_log.h"

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/nid.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "kuvo-common/hex_digit.h"
#include "kuvo-common/unicode.h"
#include "kuvo/settings.h"

namespace kuvoengine {

namespace {

// seal_log returns the first two texts bare; seal_log_mode puts the prefix in front of whichever
// message it gets.
constexpr std::string_view kNotHex = "ключ сервера — не hex";
constexpr std::string_view kNotPoint = "ключ сервера — не точка P-256";
constexpr std::string_view kFailurePrefix = "журнал не запечатан: ";

// ID1 ID2, deflate, no flags, time 0, extra flags 0, OS 255 (unknown). zlib's own
// wrapper would write its build's OS byte, so the header is written here.
constexpr std::uint8_t kGzipHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// The three deleters let unique_ptr free the library objects on each early return of seal_log.
struct EcGroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct EcKeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};

// The library's text for its latest error.
std::string crypto_error() {
  // ERR_get_error takes the earliest entry in the thread's error queue. Clearing the rest keeps
  // leftovers from being reported as the cause of a later failure.
  const std::uint32_t code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "ошибка криптобиблиотеки";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Accepts either letter case and blanks around the text, but an odd length or any other character
// gives nullopt. Empty text yields an empty vector, not a failure, and is left for the point check
// to refuse.
std::optional<Bytes> decode_hex(std::string_view text) {
  text = kuvo_common::trim_unicode_space(text);
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = kuvo_common::hex_digit_value(text[i]);
    const int lo = kuvo_common::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4b" gives 4 << 4 | 11 = 75.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Lowest byte first, as the gzip trailer requires: 0x01020304 is appended as 04 03 02 01.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string codec_error(const z_stream& stream, int code) {
  return stream.msg ? std::string(stream.msg) : std::string(zError(code));
}

// Reads until end of file; an empty input gives an empty vector. An error other than an
// interrupted call discards what was read so far, so a truncated log is not sealed as if it were
// whole.
std::optional<Bytes> read_all(int fd) {
  Bytes data;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
}

// A write to a pipe may take only part of the data, so the span is advanced by what was accepted
// until nothing is left. engine_main ignores SIGPIPE, so a reader that has gone away shows up here
// as false.
bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<Bytes, std::string> gzip_log(std::span<const std::uint8_t> input) {
  z_stream stream{};
  // Negative window bits select raw deflate without zlib's header and trailer, which this function
  // writes itself.
  int rc = deflateInit2(&stream, kSealGzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(codec_error(stream, rc));
  Bytes out(std::begin(kGzipHeader), std::end(kGzipHeader));
  const std::size_t header = out.size();
  // deflateBound gives a starting size that normally holds the whole result; the inner loop can
  // still grow the buffer.
  out.resize(header + deflateBound(&stream, input.size()));

  uLong crc = crc32(0, nullptr, 0);
  std::span<const std::uint8_t> rest = input;
  stream.next_out = out.data() + header;
  stream.avail_out = 0;
  // The body runs at least once, so empty input still yields a complete, valid stream. An input of
  // 5368709120 bytes goes in two chunks, 4294967295 and then 1073741825, and only the second is
  // passed with Z_FINISH.
  do {
    // zlib counts in 32-bit units: feed at most that much at a time.
    const std::size_t chunk = std::min<std::size_t>(rest.size(), UINT_MAX);
    // zlib's field is not const, but deflate only reads the input.
    stream.next_in = const_cast<Bytef*>(rest.data());
    stream.avail_in = static_cast<uInt>(chunk);
    // The checksum covers the uncompressed bytes and is carried from chunk to chunk.
    crc = crc32_z(crc, rest.data(), chunk);
    rest = rest.subspan(chunk);
    const int flush = rest.empty() ? Z_FINISH : Z_NO_FLUSH;
    do {
      // The offset is taken before a resize, which may move the buffer; next_out is then set again
      // from the new address.
      const std::size_t used = static_cast<std::size_t>(stream.next_out - out.data());
      if (used == out.size()) out.resize(out.size() + 65536);
      stream.next_out = out.data() + used;
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, UINT_MAX));
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        // The text is copied before deflateEnd releases the stream.
        const std::string text = codec_error(stream, rc);
        deflateEnd(&stream);
        return std::unexpected(text);
      }
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : stream.avail_in != 0);
  } while (!rest.empty());
  // Drops the unused tail so that the trailer directly follows the deflate data.
  out.resize(static_cast<std::size_t>(stream.next_out - out.data()));
  deflateEnd(&stream);
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>(input.size()));  // the length modulo 2^32
  return out;
}

// A different label or ephemeral point gives a different key even for the same secret, so the
// opening side must use the same label and the point stored in the record.
std::expected<std::array<std::uint8_t, kSealKeySize>, std::string> derive_log_key(
    std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> ephemeral_point,
    std::string_view label) {
  std::array<std::uint8_t, kSealKeySize> key{};
  if (!HKDF(key.data(), key.size(), EVP_sha256(), shared_secret.data(), shared_secret.size(),
            ephemeral_point.data(), ephemeral_point.size(),
            reinterpret_cast<const std::uint8_t*>(label.data()), label.size())) {
    return std::unexpected(crypto_error());
  }
  return key;
}

std::expected<Bytes, std::string> seal_log(std::span<const std::uint8_t> input,
                                           std::string_view server_key_hex, std::string_view label) {
  const std::optional<Bytes> server_key = decode_hex(server_key_hex);
  if (!server_key) return std::unexpected(std::string(kNotHex));

  std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return std::unexpected(crypto_error());
  std::unique_ptr<EC_POINT, EcPointFree> server_point(EC_POINT_new(group.get()));
  if (!server_point) return std::unexpected(crypto_error());
  // Decoding also checks that the point lies on the curve. The first byte tells the form, so a
  // compressed key of 33 bytes is accepted as well as an uncompressed one of 65.
  if (!EC_POINT_oct2point(group.get(), server_point.get(), server_key->data(), server_key->size(), nullptr)) {
    // The caller gets a fixed text, so the library's own entry is dropped; left queued, it would
    // be the one crypto_error reports next.
    ERR_clear_error();
    return std::unexpected(std::string(kNotPoint));
  }

  // A fresh pair is made for each record. Its private half is freed on return and only the public
  // half is stored, so the sender cannot derive the key again from the record.
  std::unique_ptr<EC_KEY, EcKeyFree> ephemeral(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ephemeral || !EC_KEY_generate_key(ephemeral.get())) return std::unexpected(crypto_error());
  std::array<std::uint8_t, kSealPointSize> ephemeral_point{};
  // The uncompressed form is one marker byte and two 32-byte coordinates, 65 in all.
  if (EC_POINT_point2oct(group.get(), EC_KEY_get0_public_key(ephemeral.get()), POINT_CONVERSION_UNCOMPRESSED,
                         ephemeral_point.data(), ephemeral_point.size(), nullptr) != kSealPointSize) {
    return std::unexpected(crypto_error());
  }

  std::array<std::uint8_t, 32> shared{};
  // Without a derivation function the result is the raw x coordinate, 32 bytes; it goes through
  // HKDF before use as a key.
  if (ECDH_compute_key(shared.data(), shared.size(), server_point.get(), ephemeral.get(), nullptr) !=
      static_cast<int>(shared.size())) {
    return std::unexpected(crypto_error());
  }
  const auto key = derive_log_key(shared, ephemeral_point, label);
  if (!key) return std::unexpected(key.error());

  std::array<std::uint8_t, kSealNonceSize> nonce{};
  if (!RAND_bytes(nonce.data(), nonce.size())) return std::unexpected(crypto_error());

  // Compression has to come before encryption, since ciphertext does not shrink.
  const auto plain = gzip_log(input);
  if (!plain) return std::unexpected(plain.error());

  Bytes record;
  record.reserve(kSealMagic.size() + kSealPointSize + kSealNonceSize + plain->size() + kSealTagSize);
  record.insert(record.end(), kSealMagic.begin(), kSealMagic.end());
  record.insert(record.end(), ephemeral_point.begin(), ephemeral_point.end());
  record.insert(record.end(), nonce.begin(), nonce.end());
  // The ciphertext starts after 8 + 65 + 12 = 85 bytes. With 100 bytes of gzip data the record is
  // 85 + 100 + 16 = 201 bytes long.
  const std::size_t sealed_at = record.size();
  record.resize(sealed_at + plain->size() + kSealTagSize);

  bssl::ScopedEVP_AEAD_CTX ctx;
  if (!EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key->data(), key->size(), kSealTagSize,
                         nullptr)) {
    return std::unexpected(crypto_error());
  }
  std::size_t sealed_len = 0;
  // Writes the ciphertext with the tag right behind it. The magic is passed as additional data: it
  // stays readable, but a record whose magic was changed no longer opens.
  if (!EVP_AEAD_CTX_seal(ctx.get(), record.data() + sealed_at, &sealed_len, record.size() - sealed_at,
                         nonce.data(), nonce.size(), plain->data(), plain->size(),
                         reinterpret_cast<const std::uint8_t*>(kSealMagic.data()), kSealMagic.size())) {
    return std::unexpected(crypto_error());
  }
  record.resize(sealed_at + sealed_len);
  return record;
}

// A failed read or a failed write of the record returns 1 without a message; only a sealing
// failure prints a line.
int seal_log_mode(std::string_view server_key_hex, std::string_view label, int in_fd, int out_fd,
                  int err_fd) {
  const std::optional<Bytes> input = read_all(in_fd);
  if (!input) return 1;
  const auto record = seal_log(*input, server_key_hex, label);
  if (!record) {
    const std::string line = fmt::format("{}{}\n", kFailurePrefix, record.error());
    write_all(err_fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    return 1;
  }
  return write_all(out_fd, *record) ? 0 : 1;
}

int seal_support_log() {
  return seal_log_mode(kuvo::settings::seal_log_public_key, kuvo::settings::seal_log_label, STDIN_FILENO,
                       STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace kuvoengine
