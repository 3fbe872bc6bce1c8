/*
 * Answers the DNS queries of one tunnel session. dns_session looks up the sending process once,
 * then receives queries in a loop and gives each to an answer_tun_dns task, which resolves it and
 * sends the fitted answer back. The tasks run side by side, so answers may leave in another order
 * than the queries came.
 */
#include "kuvo-core/flows/tun_dns.h"

#include <asio/this_coro.hpp>
#include <optional>

#include "kuvo-common/runtime/coroutine_frame_warning.h"
#include "kuvo-common/runtime/task_set.h"
#include "kuvo-core/flows/flow_decision.h"
#include "kuvo-core/flows/instance.h"
#include "kuvo-net/dns/resolver.h"
#include "kuvo-tun/packet_path.h"

namespace kuvo_core {

namespace {

asio::awaitable<void> answer_tun_dns(std::vector<std::uint8_t> query,
                                     std::optional<kuvo_net::ProcessInfo> process,
                                     std::shared_ptr<const Instance> instance, kuvo_tun::TunUdpReply reply,
                                     kuvo_common::SocketAddr asked) {
  if (!instance->dns.resolver) co_return;
  // The pointer refers to this task's own copy of the process, so it stays valid while the
  // resolver is awaited; null means that none was found.
  auto answer = co_await kuvo_net::dns::handle_dns_query(*instance->dns.resolver, query, std::nullopt,
                                                         process ? &*process : nullptr);
  if (!answer) {
    kInstanceLog.debug("DNS: {}", answer.error());
    co_return;
  }
  // The application sees the answer come from the address it asked.
  (void)kuvo_tun::send_udp_reply(reply, asked, fit_dns_answer(std::move(*answer), dns_answer_limit(query)));
}

}  // namespace

asio::awaitable<void> dns_session(kuvo_tun::TunUdpSession& session,
                                  std::shared_ptr<const Instance> instance) {
  const FlowRouting routing = flow_routing(*instance);
  const std::optional<kuvo_net::ProcessInfo> process =
      co_await find_flow_process(routing, kuvo_net::Network::Udp, session.src);
  kuvo_common::runtime::TaskSet answers(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<kuvo_tun::Bytes> query = co_await session.datagrams.recv();
    if (!query) break;
    // A query beyond the running limit waits for an answer to finish instead of being dropped.
    while (answers.size() >= kDnsAnswerTasks) co_await answers.join_next();
    answers.spawn(answer_tun_dns(std::move(*query), process, instance, session.reply, session.dst));
  }
  // A closed session only stops new queries; up to 64 answers can still be running and are waited
  // for.
  co_await answers.join_all();
}

}  // namespace kuvo_core
