#pragma once
// A small writer of DNS wire bytes for tests: header fields, labels, records.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kuvo_net::dns::testing {

class Wire {
 public:
  Wire& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Wire& u16(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
  }
  Wire& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Wire& raw(std::initializer_list<std::uint8_t> list) {
    bytes.insert(bytes.end(), list);
    return *this;
  }
  Wire& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Labels of a dotted name as written (no lower-casing, no cutting), then a zero byte.
  Wire& name(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      u8(static_cast<std::uint8_t>(label.size())).text(label);
      if (dot == std::string_view::npos) break;
      dotted.remove_prefix(dot + 1);
    }
    return u8(0);
  }
  Wire& pointer(std::uint16_t target) { return u16(static_cast<std::uint16_t>(0xC000 | target)); }
  // id, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT.
  Wire& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
               std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // A record whose owner is the pointer to offset 12.
  Wire& record(std::uint16_t type, std::uint32_t ttl, std::initializer_list<std::uint8_t> data) {
    pointer(12).u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(data.size()));
    return raw(data);
  }
  // A plain query for one name and type.
  static Wire query(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
    Wire w;
    w.header(id, 0x0100, 1, 0).name(name).u16(qtype).u16(1);
    return w;
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace kuvo_net::dns::testing
