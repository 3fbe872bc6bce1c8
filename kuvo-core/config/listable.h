#pragma once
// The two value forms of rule conditions: one value or a list of values, and a DNS
// query type written as a number or as a name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kuvo_core::config {

// One value or a list of values, as the document gave it. A missing key and an empty
// JSON array both leave the empty list.
template <class T>
class Listable {
 public:
  Listable() = default;
  static Listable one(T value) {
    Listable l;
    l.form_.template emplace<T>(std::move(value));
    return l;
  }
  static Listable list(std::vector<T> values) {
    Listable l;
    l.form_.template emplace<std::vector<T>>(std::move(values));
    return l;
  }

  // True for the one-value form.
  bool is_one() const { return std::holds_alternative<T>(form_); }
  // The values in document order, whatever the form.
  std::span<const T> items() const {
    if (const T* v = std::get_if<T>(&form_)) return {v, 1};
    return std::get<std::vector<T>>(form_);
  }
  bool empty() const { return items().empty(); }

  friend bool operator==(const Listable&, const Listable&) = default;

 private:
  std::variant<std::vector<T>, T> form_;
};

// A DNS query type as written: a JSON integer stays a number, a JSON string stays
// text (a name such as "AAAA", or digits, which are not converted).
using QueryType = std::variant<std::uint16_t, std::string>;

// The record-type number of a query type: a number as it is; a text by its name
// (A, NS, CNAME, PTR, MX, TXT, AAAA, SRV, SVCB, HTTPS; ASCII case ignored). Any other
// text gives nothing.
std::optional<std::uint16_t> query_type_code(const QueryType& type);

}  // namespace kuvo_core::config
