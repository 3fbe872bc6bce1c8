/*
 * Turns a host and port into the bytes used in request headers and frames, and turns received name
 * bytes back into a host. One writer serves both forms, as they differ in the type byte alone.
 */
#include "kuvo-transport/uot/uot_address.h"

#include <algorithm>
#include <string_view>

#include "kuvo-common/unicode.h"
#include "kuvo-transport/uot/uot_texts.h"

namespace kuvo_transport {

using kuvo_common::EngineError;
using kuvo_common::TargetHost;

void write_socks_addr(std::vector<std::uint8_t>& out, const TargetHost& target, std::uint16_t port,
                      bool socks_form) {
  namespace t = uot_addr_type;
  if (const auto* ip = target.ip()) {
    if (ip->is_v4()) {
      out.push_back(socks_form ? t::kSocksV4 : t::kCompactV4);
    } else {
      out.push_back(socks_form ? t::kSocksV6 : t::kCompactV6);
    }
    // Four or 16 bytes in network order; the type byte already tells the reader how many.
    out.insert(out.end(), ip->data(), ip->data() + ip->size());
  } else {
    const std::string& name = *target.name();
    // A 300-byte name is sent as length 255 and its first 255 bytes, so length and content agree.
    const std::size_t length = std::min(name.size(), kUotMaxNameBytes);
    out.push_back(socks_form ? t::kSocksName : t::kCompactName);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // High byte first: port 5353 goes out as 0x14, 0xe9.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
}

kuvo_common::EngineResult<TargetHost> read_uot_name(std::span<const std::uint8_t> name) {
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  // Checked before parsing, so the parser sees valid text only.
  if (!kuvo_common::is_valid_utf8(text))
    return std::unexpected(EngineError::protocol(std::string(kUotNameNotUtf8)));
  return kuvo_common::parse_target_host(text);
}

}  // namespace kuvo_transport
