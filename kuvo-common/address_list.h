#pragma once
// A list of addresses as log lines show it.
#include <string>
#include <vector>

namespace kuvo_common {

// "[a, b]": each address (IpAddr, SocketAddr) in its text form.
template <class Address>
std::string address_list_text(const std::vector<Address>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

}  // namespace kuvo_common
