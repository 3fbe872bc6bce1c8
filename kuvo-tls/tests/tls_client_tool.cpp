// Test client for the TLS fixtures: connects (one or more times) with the options given
// and prints one JSON line per connection: {"ok":true,"alpn":..,"resumed":..,"reply":..}
// or {"error":".."}.
//
//   tls_client_tool --port N [--address 127.0.0.1] [--name S] [--insecure] [--ca FILE]
//       [--alpn h2,http/1.1] [--alps h2] [--resumption] [--connects N]
//       [--reality-key HEX --pin HEX] [--disarm-hook] [--send TEXT] [--read-to-end]
// --read-to-end reads until the stream ends: "received" holds the data, "reads" the size
// of each read that brought some, and "end" is "clean" or the read's error.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-tls/reality_hook.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-tls/tls_connect.h"

namespace {

// The defaults describe a verified connection to localhost offering two protocols. A null
// `reality` means ordinary TLS.
struct Args {
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  std::string name = "localhost";
  std::string ca;
  std::string send;
  std::vector<std::string> alpn{"h2", "http/1.1"};
  std::optional<std::string> alps;
  bool insecure = false;
  bool resumption = false;
  bool read_to_end = false;
  int connects = 1;
  std::shared_ptr<kuvo_tls::RealityState> reality;
};

// Reads two digits per byte and stops at 32 bytes or at the last full pair, so "0a1" gives 0x0a
// and the odd digit is dropped. Bytes that the text does not reach stay zero, and digits beyond 64
// are ignored.
std::array<std::uint8_t, 32> from_hex(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Empty parts are kept: "h2," gives "h2" and "", and an empty text gives one empty part, because
// the loop still runs when `start` equals the size. "h2,http/1.1" is cut at index 2, and the next
// search begins at 3.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

Args parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Advancing `i` here consumes the argument, so the loop's own step lands on the next flag. A
    // flag at the very end gets an empty string.
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (flag == "--address")
      args.address = value();
    else if (flag == "--port")
      args.port = static_cast<unsigned short>(std::stoi(value()));
    else if (flag == "--name")
      args.name = value();
    else if (flag == "--name-hex") {
      // A command-line argument ends at its first NUL, so names holding one can be given just in
      // hex: "6100" becomes "a" followed by NUL, which new_connection refuses. The default name is
      // cleared first because the bytes are appended.
      const auto hex = value();
      args.name.clear();
      for (std::size_t j = 0; j + 1 < hex.size(); j += 2)
        args.name.push_back(static_cast<char>(std::stoi(hex.substr(j, 2), nullptr, 16)));
    } else if (flag == "--ca")
      args.ca = value();
    else if (flag == "--send")
      args.send = value();
    else if (flag == "--alpn")
      args.alpn = split(value());
    else if (flag == "--alps")
      args.alps = value();
    else if (flag == "--insecure")
      args.insecure = true;
    else if (flag == "--resumption")
      args.resumption = true;
    else if (flag == "--read-to-end")
      args.read_to_end = true;
    else if (flag == "--connects")
      args.connects = std::stoi(value());
    else if (flag == "--disarm-hook")
      kuvo_tls::disarm_reality_hook_for_tests(true);
    else if (flag == "--reality-key") {
      // The key and the pin share one state, created by whichever of the two flags comes first, so
      // their order does not matter. If just one is given, the other's bytes are whatever a new
      // state holds.
      if (!args.reality) args.reality = std::make_shared<kuvo_tls::RealityState>();
      args.reality->key = from_hex(value());
    } else if (flag == "--pin") {
      if (!args.reality) args.reality = std::make_shared<kuvo_tls::RealityState>();
      args.reality->pin = from_hex(value());
    }
  }
  return args;
}

// The test CA alone as the trust store, or the embedded roots.
kuvo_tls::RootStore test_store(const std::string& path) {
  kuvo_tls::RootStore store(X509_STORE_new());
  bssl::UniquePtr<BIO> file(BIO_new_file(path.c_str(), "r"));
  bssl::UniquePtr<X509> ca(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  // The store takes its own reference, so `ca` may be freed on return. When the file cannot be
  // read the store stays empty but is not null; the embedded roots are then not used in its place,
  // and verification finds no issuer.
  if (ca) X509_STORE_add_cert(store.get(), ca.get());
  return store;
}

// The connections run one after another on the same config, so a session stored during one can be
// offered by the next. A failed connection gives an error line and the loop goes on, which keeps
// one line per attempt. The parameters are taken by value so that they live in the coroutine's
// frame.
asio::awaitable<void> run(Args args, std::shared_ptr<const kuvo_tls::TlsClientConfig> config) {
  auto executor = co_await asio::this_coro::executor;
  for (int n = 0; n < args.connects; ++n) {
    nlohmann::json line;
    asio::ip::tcp::socket socket(executor);
    asio::error_code ec;
    socket.connect({asio::ip::make_address(args.address), args.port}, ec);
    if (ec) {
      line["error"] = ec.message();
    } else {
      // The socket moves into the stream, so it is closed when the stream goes at the end of this
      // branch, before the next connection starts.
      auto stream = co_await kuvo_tls::tls_connect(config, args.name, std::move(socket));
      if (!stream) {
        line["error"] = fmt::format("{}", stream.error());
      } else {
        line["ok"] = true;
        line["alpn"] = (*stream)->alpn();
        line["resumed"] = (*stream)->resumed();
        if (!args.send.empty()) {
          std::string request = args.send;
          (void)co_await (*stream)->write_some(
              {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
          std::vector<std::uint8_t> reply(4096);
          auto got = co_await (*stream)->read_some(reply);
          // A failed read gives an empty reply here, the same as a stream that has ended;
          // --read-to-end is the option that tells these apart.
          line["reply"] = got ? std::string(reply.begin(), reply.begin() + static_cast<long>(*got)) : "";
        }
        if (args.read_to_end) {
          std::string received;
          nlohmann::json reads = nlohmann::json::array();
          std::vector<std::uint8_t> chunk(4096);
          // An error and a read of zero bytes are the two ways out. Sizes are recorded per read so
          // that a test can see how records were joined: "hello" sent as five records may show as
          // one 5 or as several smaller numbers, with the same received text.
          for (;;) {
            auto got = co_await (*stream)->read_some(chunk);
            if (!got) {
              line["end"] = got.error().text();
              break;
            }
            if (*got == 0) {
              line["end"] = "clean";
              break;
            }
            received.append(chunk.begin(), chunk.begin() + static_cast<long>(*got));
            reads.push_back(*got);
          }
          line["received"] = received;
          line["reads"] = reads;
        }
        // One read lets the server's TLS 1.3 tickets arrive (an HTTP/2 server sends its
        // settings at once; the library ignores tickets after our own close_notify).
        if (args.resumption && args.send.empty()) {
          std::vector<std::uint8_t> rest(4096);
          (void)co_await (*stream)->read_some(rest);
        }
      }
    }
    // Received bytes need not be UTF-8, and the default handler would throw on them; `replace`
    // puts a substitute character there instead.
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Output to a pipe is held back by default, so the flush lets a waiting test see each line at
    // once.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  kuvo_tls::TlsClientOptions options;
  // alpn_wire takes an initializer list, which cannot be built from a vector, so the names are
  // encoded one at a time and joined. The result equals encoding them together, since the wire
  // form has no header or separator.
  for (const auto& name : args.alpn) options.alpn += kuvo_tls::alpn_wire({name});
  options.alps = args.alps;
  options.insecure = args.insecure;
  options.resumption = args.resumption;
  if (args.reality) {
    options.reality = args.reality;
    options.pin = args.reality->pin;
  }
  // A null store makes build_tls_client load the program's roots itself. A store given here stays
  // owned by `store`, as the context takes a reference of its own.
  auto store = args.ca.empty() ? kuvo_tls::RootStore() : test_store(args.ca);
  auto config = kuvo_tls::build_tls_client(options, store.get());
  // A rejected configuration is reported as a JSON line with exit code 0, as connection errors
  // are, so the caller must read the outcome from the output.
  if (!config) {
    std::printf("%s\n", nlohmann::json{{"error", fmt::format("{}", config.error())}}.dump().c_str());
    return 0;
  }
  auto runtime = kuvo_common::runtime::Runtime::create(1);
  if (!runtime) return 1;
  auto body = run(args, *config);
  (*runtime)->block_on(std::move(body));
  return 0;
}
