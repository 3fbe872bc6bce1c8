// The text forms that rules are compiled from: networks, port ranges, process-path
// patterns, names; and the Unicode helpers they go through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kuvo-common/unicode_case.h"
#include "kuvo-net/router/domain.h"
#include "kuvo-net/router/ipset.h"
#include "kuvo-net/router/name_trie.h"
#include "kuvo-net/router/pathmatch.h"
#include "kuvo-net/router/rules.h"

using namespace kuvo_net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view takes its length from size, so the text may contain zero bytes or invalid UTF-8.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IpSet set;
  if (add_cidr(set, text)) {
    // finish_ip_set takes over the set, which is not used after this.
    const IpSet done = finish_ip_set(std::move(set));
    (void)ip_set_contains(done, kuvo_common::IpAddr::v4(1, 2, 3, 4));
  }
  (void)parse_port_range(text);
  (void)regex_literal(text);
  if (auto m = PathRegexMatcher::compile(text)) {
    const std::string lowered = kuvo_common::to_lower_unicode(text);
    (void)m->matches(text, lowered);
  }
  // One text serves as suffix, keyword and queried name, so the lookup runs against rules made
  // from that same text.
  DomainMatcher dm;
  add_domain_suffix(dm, text);
  add_domain_keyword(dm, text);
  (void)domain_matches(dm, text);
  (void)reverse_name(text);
  (void)kuvo_common::utf8_lossy(text);
  // Results are discarded: a run fails only by crashing or through a sanitizer report.
  return 0;
}
