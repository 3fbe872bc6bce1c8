#pragma once
// A scripted QUIC connection and dialer for the hysteria2 client tests: streams are
// byte queues; the node's side is written by the test or by a reply script that runs
// when the client finishes its request stream. Single-threaded, on one io_context.
#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kuvo-common/runtime/clock.h"
#include "kuvo-common/runtime/notify.h"
#include "kuvo-transport/hysteria2/quic_link.h"

namespace kuvo_transport::hysteria2::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeStream {
  bool uni = false;
  Bytes written;
  bool finished = false;
  std::deque<Bytes> incoming;  // each entry arrives as one read at most
  bool fin = false;
  bool reset = false;
  bool stopped = false;
};

class FakeLink final : public QuicLink {
 public:
  std::map<std::uint64_t, FakeStream> streams;
  std::optional<std::string> closed;
  int open_bi_failures = 0;  // the next opens that fail with "connection lost"
  // Runs when the client finishes the request stream (the first bidirectional one).
  std::function<void(FakeLink&, std::uint64_t)> on_finish;

  void push(std::uint64_t id, Bytes bytes) {
    streams[id].incoming.push_back(std::move(bytes));
    changed_.notify_waiters();
  }
  void end(std::uint64_t id) {
    streams[id].fin = true;
    changed_.notify_waiters();
  }

  asio::awaitable<LinkResult<std::uint64_t>> open_bi() override {
    if (closed || open_bi_failures > 0) {
      --open_bi_failures;
      co_return std::unexpected(LinkError{LinkErrorKind::Closed, "connection lost"});
    }
    const std::uint64_t id = next_bi_;
    next_bi_ += 4;
    streams[id];
    co_return id;
  }
  asio::awaitable<LinkResult<std::uint64_t>> open_uni() override {
    if (closed) co_return std::unexpected(LinkError{LinkErrorKind::Closed, "connection lost"});
    const std::uint64_t id = next_uni_;
    next_uni_ += 4;
    streams[id].uni = true;
    co_return id;
  }
  asio::awaitable<LinkResult<void>> write(std::uint64_t id, std::span<const std::uint8_t> bytes) override {
    if (closed) co_return std::unexpected(LinkError{LinkErrorKind::Closed, "connection lost"});
    auto& s = streams[id];
    s.written.insert(s.written.end(), bytes.begin(), bytes.end());
    co_return LinkResult<void>{};
  }
  asio::awaitable<LinkResult<void>> finish(std::uint64_t id) override {
    streams[id].finished = true;
    if (id == 0 && on_finish) on_finish(*this, id);
    co_return LinkResult<void>{};
  }
  asio::awaitable<LinkResult<LinkRead>> read(std::uint64_t id, std::span<std::uint8_t> out) override {
    for (;;) {
      if (closed) co_return std::unexpected(LinkError{LinkErrorKind::Closed, "connection lost"});
      auto& s = streams[id];
      if (!s.incoming.empty()) {
        Bytes& front = s.incoming.front();
        const std::size_t n = std::min(out.size(), front.size());
        std::copy_n(front.begin(), n, out.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) s.incoming.pop_front();
        co_return LinkRead{.bytes = n, .fin = s.incoming.empty() && s.fin};
      }
      if (s.fin) co_return LinkRead{.bytes = 0, .fin = true};
      co_await changed_.notified();
    }
  }
  void abort(std::uint64_t id, bool reset_send, bool stop_receive) override {
    streams[id].reset = reset_send;
    streams[id].stopped = stop_receive;
  }
  asio::awaitable<void> close(std::uint64_t, std::string reason) override {
    closed = "local: " + reason;
    changed_.notify_waiters();
    co_return;
  }
  asio::awaitable<std::optional<std::string>> close_reason() override { co_return closed; }

 private:
  std::uint64_t next_bi_ = 0;
  std::uint64_t next_uni_ = 2;
  kuvo_common::runtime::Notify changed_;
};

// Each dial takes `delay` on the clock, then fails with `error` or hands out a new link
// made by `make`.
class FakeDialer final : public QuicDialer {
 public:
  struct Script {
    kuvo_common::runtime::Clock::Duration delay{};
    std::optional<DialError> error;
    bool never = false;  // the handshake never completes
  };

  FakeDialer(kuvo_common::runtime::Clock& clock, std::function<std::shared_ptr<FakeLink>()> make)
      : clock_(clock), make_(std::move(make)) {}

  Script script;
  int dials = 0;
  std::vector<std::shared_ptr<FakeLink>> links;

  asio::awaitable<std::expected<std::shared_ptr<QuicLink>, DialError>> dial() override {
    ++dials;
    if (script.never) co_await clock_.sleep_for(std::chrono::hours(1));
    if (script.delay.count() > 0) co_await clock_.sleep_for(script.delay);
    if (script.error) co_return std::unexpected(*script.error);
    links.push_back(make_());
    co_return links.back();
  }

 private:
  kuvo_common::runtime::Clock& clock_;
  std::function<std::shared_ptr<FakeLink>()> make_;
};

}  // namespace kuvo_transport::hysteria2::testing
