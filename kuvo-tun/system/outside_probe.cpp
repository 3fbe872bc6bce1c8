/*
 * Tests whether TCP connections get out past the tunnel and logs a line for each target.
 * probe_outside goes through the targets in turn, and a failure does not stop the ones after it.
 * For each, probe_one opens a socket, binds it to the uplink if there is one, and allows the
 * connect kProbeLimit. The outcome goes to the log alone; the caller gets no result.
 */
#include "kuvo-tun/system/outside_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "kuvo-common/asio_addr.h"
#include "kuvo-common/io_error.h"
#include "kuvo-common/log.h"
#include "kuvo-common/runtime/with_timeout.h"

namespace kuvo_tun {

namespace rt = kuvo_common::runtime;

namespace {

constexpr kuvo_common::Logger kProbeLog{"kuvo_tun::probe"};

std::string os_text(int error) { return kuvo_common::IoError::from_errno(error).text(); }

// The connect's error number; 0 when it connected.
asio::awaitable<int> connect_once(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint target) {
  asio::error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  // Zero is kept for success, so an error must come back as some other number.
  co_return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

// One target: nothing on success (after its line), else the failure reason.
asio::awaitable<std::optional<std::string>> probe_one(const kuvo_common::SocketAddr& target,
                                                      const std::optional<Uplink>& uplink, rt::Clock& clock) {
  const bool v6 = target.ip.is_v6();
  // Close-on-exec is set at creation, so a helper started at the same moment on another thread
  // cannot inherit the socket.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fmt::format("сокет не создан: {}", os_text(errno));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  // Until assign succeeds the descriptor belongs to this function; afterwards the socket object
  // closes it on every return.
  if (ec) {
    ::close(fd);
    co_return fmt::format("сокет не создан: {}", os_text(ec.value()));
  }
  // This has to come before the connect, which picks the route and sends the first packet.
  if (uplink) (void)bind_to_uplink(fd, uplink->name);  // a failed bind still probes

  const auto start = clock.now();
  // An awaitable does not run until it is awaited, so the connect starts inside with_timeout,
  // after the start time was taken.
  auto connect = connect_once(socket, kuvo_common::to_endpoint<asio::ip::tcp>(target));
  const auto outcome = co_await rt::with_timeout(clock, kProbeLimit, std::move(connect));
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  if (outcome && *outcome == 0) {
    kProbeLog.info("проба мимо туннеля: TCP к {} за {} мс", target.to_string(), elapsed_ms);
    co_return std::nullopt;
  }
  // An empty outcome means the limit ran out. It is passed on as 0, which probe_failure_reason
  // reads as no answer, not as success.
  co_return probe_failure_reason(outcome ? *outcome : 0, elapsed_ms);
}

}  // namespace

std::string probe_failure_reason(int error, std::uint64_t elapsed_ms) {
  switch (error) {
    case 0:
      return fmt::format(
          "нет ответа за {} мс — SYN гасят по дороге: фильтр пакетов (WinDivert, антивирус, «аварийный "
          "выключатель» "
          "другого VPN) или провайдер",
          elapsed_ms);
    case EPERM:
    case EACCES:
      return fmt::format(
          "запрещено системой за {} мс ({}) — брандмауэр, антивирус или «аварийный выключатель» другого VPN "
          "не "
          "выпускает движок",
          elapsed_ms, os_text(error));
    case ECONNREFUSED:
      return fmt::format("отказ за {} мс ({}) — порт закрыт или сброс подставлен по дороге", elapsed_ms,
                         os_text(error));
    case ECONNRESET:
    case ECONNABORTED:
      return fmt::format("сброс за {} мс ({}) — соединение рвут по дороге", elapsed_ms, os_text(error));
    case ENETUNREACH:
    case EHOSTUNREACH:
      return fmt::format("сеть недостижима за {} мс ({}) — нет маршрута наружу", elapsed_ms, os_text(error));
    // Errors without a reading of their own, such as ETIMEDOUT, go out with the system's text
    // alone.
    default: return fmt::format("ошибка за {} мс ({})", elapsed_ms, os_text(error));
  }
}

asio::awaitable<void> probe_outside(std::vector<kuvo_common::SocketAddr> targets,
                                    std::optional<Uplink> uplink, std::shared_ptr<rt::Clock> clock) {
  // The pointer and the targets live in this coroutine's frame, so the references given to
  // probe_one stay valid while it is suspended.
  if (!clock) clock = std::make_shared<rt::SystemClock>();
  for (const auto& target : targets) {
    if (auto reason = co_await probe_one(target, uplink, *clock))
      kProbeLog.warn("проба мимо туннеля: TCP к {} НЕ прошёл: {}", target.to_string(), *reason);
  }
}

}  // namespace kuvo_tun
