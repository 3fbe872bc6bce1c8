// A whole cdn channel through a real edge on loopback: nghttpx with a certificate from
// the test root in front of the Python node. What the edge logs and what the node sees
// of the channel's requests: the paths, the download numbers after a download ended,
// was refused or was cut inside a record, the refused POSTs turned into cookies, an
// upload error that ends the channel, and an edge that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "kuvo-common/log_capture.h"
#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/runtime.h"
#include "kuvo-common/runtime/task.h"
#include "kuvo-common/runtime/with_timeout.h"
#include "kuvo-tls/root_store.h"
#include "kuvo-transport/cdn/cdn_http.h"
#include "kuvo-transport/cdn/edge_tls.h"
#include "tests/lib/child_processes.h"
#include "tests/lib/fixture_process.h"

namespace kuvo_transport::cdn {
namespace {

namespace rt = kuvo_common::runtime;
namespace cdn = kuvo_transport::cdn;
using kuvo_common::EngineError;
using kuvo_common::EngineResult;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The edge (nghttpx) and the node behind it.
class EdgeAndNode {
 public:
  explicit EdgeAndNode(const std::string& node_options)
      : process_("/usr/bin/python3 tests/fixtures/cdn_edge.py " KUVO_SETTINGS_JSON " -- " + node_options) {
    std::istringstream first(process_.line());
    std::string key_hex;
    first >> key_hex >> port_ >> edge_pid_;
    for (std::size_t i = 0; i < key_.size() && 2 * i + 1 < key_hex.size(); ++i)
      key_[i] = static_cast<std::uint8_t>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  }
  ~EdgeAndNode() { stop_edge(); }
  bool started() const { return port_ != 0 && edge_pid_ > 0; }
  std::uint16_t port() const { return port_; }
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  // The edge goes away at once, its connections cut. nghttpx serves from a worker
  // process that outlives a signalled main one for a moment (under load, long enough to
  // carry a round trip): the edge is gone once both are.
  void stop_edge() { end_edge(SIGTERM, kEndLimit); }
  // The edge handles what it has, then ends: the requests of a connection the channel
  // closed are in its log only once it has seen the close, and a stop at once could
  // come first. False when it still had a connection after kEndLimit (then it is
  // stopped): the channel left one open.
  bool finish_edge() {
    const bool ended = end_edge(SIGQUIT, kEndLimit);
    if (!ended) stop_edge();
    return ended;
  }
  // Once the edge has stopped: the node's report and the edge's access log.
  json report() { return json::parse(process_.line()); }

 private:
  static constexpr std::chrono::seconds kEndLimit{30};

  // Main and workers.
  std::vector<pid_t> edge_processes() const {
    std::vector<pid_t> out = kuvo_test::children_of(edge_pid_);
    out.push_back(edge_pid_);
    return out;
  }
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  // SIGTERM goes to every process of the edge, SIGQUIT to the main one (which hands it
  // on); then waits up to `limit` for them to be gone. False when one was still there.
  bool end_edge(int signal, std::chrono::seconds limit) {
    if (edge_pid_ <= 0) return true;
    const std::vector<pid_t> processes = edge_processes();
    for (pid_t pid : processes) {
      if (signal == SIGTERM || pid == edge_pid_) ::kill(pid, signal);
    }
    const auto give_up = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!(ended = std::ranges::all_of(processes, gone)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    if (ended || signal == SIGTERM) edge_pid_ = 0;
    return ended;
  }

  kuvo_test::FixtureProcess process_;
  std::uint16_t port_ = 0;
  pid_t edge_pid_ = 0;
  std::array<std::uint8_t, 32> key_{};
};

struct Channel {
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(2).value();
  rt::SystemClock clock;
  cdn::EdgeDialer dialer;
  kuvo_transport::CdnChannelSettings settings;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> dials;

  Channel(const EdgeAndNode& edge, bool header_mode) {
    std::ifstream der_file("tests/fixtures/test-root/ca.der", std::ios::binary);
    const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(der_file)), {});
    const std::span<const std::uint8_t> test_root[] = {der};
    auto roots = kuvo_tls::load_root_store(test_root);
    auto config = build_edge_tls_client(roots->store.get());
    const std::uint16_t port = edge.port();
    dialer.tcp = [this,
                  port](kuvo_common::SocketAddr) -> asio::awaitable<EngineResult<asio::ip::tcp::socket>> {
      {
        std::lock_guard lock(mutex);
        dials.push_back(std::chrono::steady_clock::now());
      }
      asio::ip::tcp::socket socket(rt::worker_executor(co_await asio::this_coro::executor));
      std::error_code error;
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::unexpected(EngineError::io(kuvo_common::IoError::from_errno(error.value())));
      co_return std::move(socket);
    };
    dialer.tls = edge_tls_connect(*config);
    dialer.executor = runtime->executor();
    dialer.clock = &clock;
    settings.edge = {kuvo_common::IpAddr::v4(192, 0, 2, 7), 443};
    settings.host = "edge.test";
    settings.prefix = "/v/";
    settings.node_key = edge.key();
    settings.header_mode = header_mode;
  }
  // The channel's uploads and downloader may still be dialling when a test ends: the
  // runtime goes first, before the dial record they write to.
  ~Channel() { runtime.reset(); }
};

Bytes payload(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Writes `sent` and reads until as many bytes came back, the channel ended, or `limit`.
asio::awaitable<Bytes> echo(rt::ByteStream& channel, rt::Clock& clock, Bytes sent,
                            std::chrono::seconds limit) {
  auto round = [&]() -> asio::awaitable<Bytes> {
    Bytes got, buffer(65536);
    for (std::span<const std::uint8_t> rest(sent); !rest.empty();) {
      auto n = co_await channel.write_some(rest);
      if (!n) co_return got;
      rest = rest.subspan(*n);
    }
    while (got.size() < sent.size()) {
      auto n = co_await channel.read_some(buffer);
      if (!n || *n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  };
  auto within = co_await rt::with_timeout(clock, limit, round());
  co_return within ? std::move(*within) : Bytes{};
}

// "METHOD /path STATUS" lines of uploads (".bin") or downloads (".m4s"), the path
// without the channel's base.
std::vector<std::string> access_of(const json& report, std::string_view kind, const std::string& base) {
  std::vector<std::string> out;
  for (const json& line : report["access"]) {
    std::string text = line.get<std::string>();
    if (text.find(kind) == std::string::npos) continue;
    if (const std::size_t at = text.find(base); at != std::string::npos) text.erase(at, base.size());
    out.push_back(text);
  }
  return out;
}

// Uploads run several at once, so the edge logs them in the order they finish; put
// them back in the order of their sequence numbers (a retry of one keeps its place
// after the attempt before it).
std::vector<std::string> in_sequence_order(const std::vector<std::string>& lines) {
  // (sequence, place in the log): sorting these keeps a retry after its attempt.
  std::vector<std::pair<unsigned long, std::size_t>> keys;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find(" p");
    keys.emplace_back(at == std::string::npos ? 0UL : std::strtoul(lines[i].c_str() + at + 2, nullptr, 10),
                      i);
  }
  std::ranges::sort(keys);
  std::vector<std::string> ordered;
  for (const auto& key : keys) ordered.push_back(lines[key.second]);
  return ordered;
}

// The channel's base path as the first request shows it: the prefix and 32 hex digits.
std::string base_path(const json& report) {
  const std::string first = report["requests"][0][1];
  static const std::regex shape("^(/v/[0-9a-f]{32}/)[ps][0-9]+\\.(bin|m4s)$");
  std::smatch m;
  return std::regex_match(first, m, shape) ? m[1].str() : "";
}

json regular_headers(const json& headers) {
  json out = json::array();
  for (const json& h : headers) {
    if (!h[0].get<std::string>().starts_with(":")) out.push_back(h);
  }
  return out;
}

TEST(CdnEdgeNghttpxTest, TheChannelsRequestsThroughTheEdge) {
  struct Case {
    const char* name;
    std::string node_options;
    bool header_mode;
    bool delivered;
    std::vector<std::string> uploads;    // the first ones, in order
    std::vector<std::string> downloads;  // the first ones, in order
  };
  const Case cases[] = {
      {"downloads end after ten records",
       "--downloads end10",
       false,
       true,
       {"POST p0.bin 200", "POST p1.bin 200"},
       {"GET s0.m4s 200", "GET s10.m4s"}},
      {"405", "405", false, true, {"POST p0.bin 405", "GET p0.bin 200", "GET p1.bin 200"}, {}},
      {"403", "403", false, true, {"POST p0.bin 403", "GET p0.bin 200", "GET p1.bin 200"}, {}},
      {"up h", "", true, true, {"GET p0.bin 200", "GET p1.bin 200"}, {}},
      {"410", "--downloads 410", false, true, {}, {"GET s0.m4s 410", "GET s0.m4s"}},
      {"cut inside a record", "--downloads cut3", false, true, {}, {"GET s0.m4s 200", "GET s3.m4s"}},
      {"500", "500", false, false, {"POST p0.bin 500"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeAndNode edge(c.node_options);
    ASSERT_TRUE(edge.started());
    Channel channel(edge, c.header_mode);
    const Bytes sent = payload(200000);
    const auto start = std::chrono::steady_clock::now();
    const Bytes got = channel.runtime->block_on([&]() -> asio::awaitable<Bytes> {
      auto opened = co_await cdn::open_cdn_channel(channel.settings, channel.dialer);
      EXPECT_TRUE(opened.has_value()) << kuvo_common::fmt_engine_error(opened.error());
      if (!opened) co_return Bytes{};
      co_return co_await echo(**opened, channel.clock, sent, 20s);
    }());
    EXPECT_EQ(got == sent, c.delivered) << got.size();
    // A refused upload ends the channel at once, well before the echo's limit.
    if (!c.delivered) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    channel.runtime.reset();  // the channel and its connection go
    EXPECT_TRUE(edge.finish_edge()) << "the channel left a connection open";
    const json report = edge.report();
    const std::string base = base_path(report);
    ASSERT_FALSE(base.empty()) << report["requests"][0][1];

    const auto uploads = in_sequence_order(access_of(report, ".bin", base));
    ASSERT_GE(uploads.size(), c.uploads.size());
    for (std::size_t i = 0; i < c.uploads.size(); ++i) EXPECT_EQ(uploads[i], c.uploads[i]) << i;
    if (!c.delivered) {
      EXPECT_EQ(uploads.size(), 1u);  // no retry after an error status
    }
    if (c.node_options == "405" || c.node_options == "403" || c.header_mode) {
      for (std::size_t i = c.header_mode ? 0 : 1; i < uploads.size(); ++i)
        EXPECT_TRUE(uploads[i].starts_with("GET ")) << uploads[i];
    }
    const auto downloads = access_of(report, ".m4s", base);
    ASSERT_GE(downloads.size(), c.downloads.size());
    for (std::size_t i = 0; i < c.downloads.size(); ++i)
      EXPECT_TRUE(downloads[i].starts_with(c.downloads[i])) << downloads[i];

    // The node sees the request heads the engine sent, and nothing the edge added.
    const json ua = {"user-agent", std::string(cdn::kUserAgent)};
    const json any = {"accept", "*/*"};
    bool several_pairs = false;
    for (const json& r : report["requests"]) {
      const std::string method = r[0], path = r[1];
      const json headers = regular_headers(r[2]);
      SCOPED_TRACE(method + " " + path);
      json pseudo = json::object();
      for (const json& h : r[2]) {
        if (h[0].get<std::string>().starts_with(":")) pseudo[h[0].get<std::string>()] = h[1];
      }
      EXPECT_EQ(
          pseudo,
          json({{":method", method}, {":scheme", "https"}, {":authority", "edge.test"}, {":path", path}}));
      if (path.ends_with(".m4s")) {
        EXPECT_EQ(
            headers,
            json::array({ua, any, json::array({"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"})}));
      } else if (method == "POST") {
        ASSERT_EQ(headers.size(), 4u);
        EXPECT_EQ(headers[0], ua);
        EXPECT_EQ(headers[1], any);
        EXPECT_EQ(headers[2], json({"content-type", "application/octet-stream"}));
        EXPECT_EQ(headers[3][0], "content-length");
      } else {
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers[0], ua);
        EXPECT_EQ(headers[1], any);
        ASSERT_EQ(headers[2][0], "cookie");
        // "s0=…; s1=…": every piece but the last holds 4000 characters.
        std::string cookie = headers[2][1];
        std::vector<std::size_t> pieces;
        for (std::size_t at = 0, i = 0; at < cookie.size(); ++i) {
          const std::string name = "s" + std::to_string(i) + "=";
          ASSERT_EQ(cookie.compare(at, name.size(), name), 0) << cookie.substr(at, 8);
          const std::size_t end = std::min(cookie.find("; ", at), cookie.size());
          pieces.push_back(end - at - name.size());
          at = end + 2;
        }
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], 4000u);
        several_pairs = several_pairs || pieces.size() > 1;
      }
    }
    if (c.delivered && (c.node_options == "405" || c.header_mode)) {
      EXPECT_TRUE(several_pairs);
    }
    if (c.delivered) {
      const json& epochs = report["engine_epochs"];
      ASSERT_FALSE(epochs.empty());
      EXPECT_EQ(epochs.back(), 1);
    }
  }
}

TEST(CdnEdgeNghttpxTest, WithTheEdgeGoneUploadsRetryAboutTwentySecondsThenTheChannelEnds) {
  kuvo_common::LogCapture log;
  EdgeAndNode edge("");
  ASSERT_TRUE(edge.started());
  Channel channel(edge, false);
  std::chrono::steady_clock::time_point gone;
  const bool ended = channel.runtime->block_on([&]() -> asio::awaitable<bool> {
    auto opened = co_await cdn::open_cdn_channel(channel.settings, channel.dialer);
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return false;
    const Bytes first = payload(1000);
    EXPECT_EQ(co_await echo(**opened, channel.clock, first, 20s), first);
    edge.stop_edge();
    gone = std::chrono::steady_clock::now();
    // Nothing comes back any more; the channel ends once an upload gave up.
    const Bytes back = co_await echo(**opened, channel.clock, payload(1000), 60s);
    co_return back.empty();
  }());
  EXPECT_TRUE(ended);
  const auto lasted = std::chrono::steady_clock::now() - gone;
  EXPECT_GE(lasted, 19s);
  EXPECT_LT(lasted, 30s);
  std::size_t dials_after = 0;
  {
    std::lock_guard lock(channel.mutex);
    for (auto at : channel.dials) dials_after += at > gone ? 1 : 0;
  }
  EXPECT_GE(dials_after, 6u);  // the uploads and the downloader keep trying meanwhile
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "cdn: запись вверх не ушла — канал считаем мёртвым"),
            messages.end());
}

}  // namespace
}  // namespace kuvo_transport::cdn
