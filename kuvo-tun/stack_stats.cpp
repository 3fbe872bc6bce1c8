/*
 * Reports one period's packet-path counters to the log and clears them, tells from the environment
 * whether counting is wanted, and works out the address that follows the tunnel's own.
 */
#include "kuvo-tun/stack_stats.h"

#include <algorithm>
#include <cstdlib>

#include "kuvo-common/log.h"
#include "kuvo-common/unicode.h"

namespace kuvo_tun {

using kuvo_common::IpAddr;

namespace {
constexpr kuvo_common::Logger kStatsLog{"kuvo_tun::stack"};
}

void StackStats::report_and_reset() {
  // The level gates only the logging: the counters are cleared either way, so a period nobody
  // logged does not run into the next.
  if (kuvo_common::log_enabled(kuvo_common::LogLevel::Info)) {
    kStatsLog.info(
        "тракт: кругов {}, вхолостую {}, немедленных опросов {}, пакетов {}→{} (tcp {}, udp {}, прочее {}), "
        "отброшено {}",
        loop_passes, idle, immediate_polls, packets_in, packets_out, tcp, udp, other, dropped);
    kStatsLog.info("тракт: соединений {}, прокруток стека {}", connections, stack_steps);
    kStatsLog.info("тракт: очередь сокета до {} Б, ждало в буфере до {} Б, отказов буфера {}",
                   largest_socket_queue, largest_waiting, buffer_refusals);
    if (sample) {
      kStatsLog.info("тракт: образец датаграммы {} → {}, {} Б", sample->client.to_string(),
                     sample->destination.to_string(), sample->payload);
    }
  }
  *this = StackStats{};
}

bool stack_stats_enabled() {
  const char* value = std::getenv("KUVO_STATS");
  return value != nullptr && kuvo_common::is_valid_utf8(value);
}

std::optional<IpAddr> tunnel_dns_address(const IpAddr& address, unsigned prefix) {
  const std::size_t size = address.size();
  std::uint8_t bytes[16];
  std::copy_n(address.data(), size, bytes);
  // Adding one here would wrap to all zeros, which a prefix of 0 would let through.
  if (std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0xff; })) return std::nullopt;
  for (std::size_t i = size; i-- > 0;) {
    if (++bytes[i] != 0) break;  // carry into the next byte up
  }
  // Clamped to 32 or 128 bits so the loop never indexes past the address.
  prefix = std::min<unsigned>(prefix, static_cast<unsigned>(size * 8));
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (address.data()[bit / 8] & mask)) return std::nullopt;
  }
  if (address.is_v4()) return IpAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
  IpAddr::V6Bytes v6;
  std::copy_n(bytes, 16, v6.begin());
  return IpAddr::v6(v6);
}

}  // namespace kuvo_tun
