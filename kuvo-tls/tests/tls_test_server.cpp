// A one-connection TLS server on BoringSSL for what OpenSSL's s_server cannot do:
// brotli certificate compression (optionally announcing a wrong size) and ALPS.
// Prints one JSON line after the handshake: {"handshake":bool,"alps":bool,"alpn":".."}.
// With --end, it then sends "hello" and ends with close_notify ("notify") or by closing
// the socket without one ("cut"); "records" sends it as five one-letter records that
// reach the client in one segment together with the close_notify.
//
//   tls_test_server --port N --cert PEM --key PEM [--compress ok|wrong-size] [--alps h2]
//       [--end notify|cut|records]
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bytestring.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kBrotli = 2;
bool g_wrong_size = false;

int compress_brotli(SSL* /*ssl*/, CBB* out, const std::uint8_t* in, std::size_t in_length) {
  // A wrong size: compress one byte more than the certificate message holds.
  std::vector<std::uint8_t> input(in, in + in_length);
  if (g_wrong_size) input.push_back(0);
  std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t length = compressed.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &length, compressed.data()))
    return 0;
  return CBB_add_bytes(out, compressed.data(), length);
}

int select_h2(SSL* /*ssl*/, const std::uint8_t** out, std::uint8_t* out_length, const std::uint8_t* in,
              unsigned in_length, void* /*arg*/) {
  for (unsigned i = 0; i < in_length; i += 1u + in[i]) {
    if (in[i] == 2 && i + 3 <= in_length && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *out_length = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key, compress, alps, end;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port")
      port = std::stoi(value);
    else if (flag == "--cert")
      cert = value;
    else if (flag == "--key")
      key = value;
    else if (flag == "--compress")
      compress = value;
    else if (flag == "--alps")
      alps = value;
    else if (flag == "--end")
      end = value;
  }
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) ||
      !SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM))
    return 2;
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_h2, nullptr);
  g_wrong_size = compress == "wrong-size";
  if (!compress.empty()) SSL_CTX_add_cert_compression_alg(ctx.get(), kBrotli, compress_brotli, nullptr);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0)
    return 3;
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return 4;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), conn);
    if (!alps.empty())
      SSL_add_application_settings(ssl.get(), reinterpret_cast<const std::uint8_t*>(alps.data()), alps.size(),
                                   nullptr, 0);
    const bool done = SSL_accept(ssl.get()) == 1;
    const std::uint8_t* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_length);
    std::printf("{\"handshake\":%s,\"alps\":%s,\"alpn\":\"%.*s\"}\n", done ? "true" : "false",
                SSL_has_application_settings(ssl.get()) ? "true" : "false", static_cast<int>(alpn_length),
                alpn ? reinterpret_cast<const char*>(alpn) : "");
    std::fflush(stdout);
    if (done && end == "records") {
      // Each letter its own record, corked into one segment with the close_notify, so
      // that all of them wait in the client's socket together.
      ::setsockopt(conn, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      for (const char* letter = "hello"; *letter; ++letter) SSL_write(ssl.get(), letter, 1);
      SSL_shutdown(ssl.get());
      const int zero = 0;
      ::setsockopt(conn, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
    } else {
      if (done && !end.empty()) SSL_write(ssl.get(), "hello", 5);
      if (done && end != "cut") SSL_shutdown(ssl.get());
    }
    ::close(conn);
  }
}
