// Any bytes: the question parser and the answer summariser return a value or an
// error and never read outside the message; a question with a plain ASCII name
// answers with an address that reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kuvo-net/dns/message.h"

namespace dns = kuvo_net::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);

  const auto answer = dns::parse_dns_answer(message);
  if (answer && size >= dns::kHeaderLen) {
    const std::size_t ancount = static_cast<std::size_t>(data[6] << 8 | data[7]);
    if (answer->addresses.size() > ancount) std::abort();
    if (answer->addresses.empty() && answer->ttl != 0) std::abort();
  }
  for (std::size_t offset = 0; offset < size && offset < 64; ++offset) {
    const auto name = dns::decode_dns_name(message, offset);
    if (name && (name->next > size || name->name.size() > 2 * dns::kMaxNameText)) std::abort();
  }

  const auto question = dns::parse_dns_question(message);
  if (!question) return 0;
  bool ascii = true;
  for (const char c : question->name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return 0;

  const kuvo_common::IpAddr fake = kuvo_common::IpAddr::v4(198, 18, 0, 1);
  const auto built = dns::build_address_answer(*question, std::span(&fake, 1), 1);
  const auto back = dns::parse_dns_answer(built);
  if (!back || back->addresses.size() != 1 || back->addresses[0] != fake || back->ttl != 1) std::abort();
  const auto reply = dns::build_dns_reply(*question, dns::kRcodeNxDomain);
  const auto echoed = dns::parse_dns_question(reply);
  if (!echoed || echoed->id != question->id || echoed->qtype != question->qtype) std::abort();
  return 0;
}
