#pragma once
// Domain names in their ASCII form: labels with characters beyond ASCII become
// "xn--" and their Punycode (RFC 3492). No other IDNA mapping and no length checks:
// the result only has to match what rule sets and the engine's matcher hold.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_catalogue {

// The labels of a domain, the text split at every '.', handed out one at a time. An
// empty text is one empty label; "a..b" has an empty label in the middle. A view:
// the domain text must outlive it.
class DomainLabels {
 public:
  explicit DomainLabels(std::string_view domain) : rest_(domain) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

enum class AsciiLabelError {
  overflow,      // the Punycode encoder's arithmetic would overflow
  invalid_utf8,  // the label is not valid UTF-8, so it has no code points to encode
};

// One step of the conversion: the next label in ASCII form, nothing once the labels
// are used up, or an error that ends the whole conversion (no partial result is used).
// An ASCII label comes back unchanged, letter case included; any other label is
// lower-cased (full Unicode) and encoded behind "xn--".
std::optional<std::expected<std::string, AsciiLabelError>> next_ascii_label(DomainLabels& labels);

// Every label converted and joined with '.'; nothing when one fails.
std::optional<std::string> ascii_domain(std::string_view domain);

// Punycode of a sequence of code points (the basic ones first, then '-' when there
// are any, then the encoded rest); nothing on arithmetic overflow.
std::optional<std::string> punycode_encode(std::u32string_view code_points);

// The code points of a Punycode text (RFC 3492 decoding: the basic code points up to
// the last '-', then the encoded rest; digits in either letter case). Nothing when the
// basic part is not ASCII, a digit is not one, the text ends inside a number, the
// arithmetic overflows or a result is a surrogate or above U+10FFFF.
std::optional<std::u32string> punycode_decode(std::string_view text);

// One label for display: an "xn--" label decoded to UTF-8; any other label, and one
// that does not decode, unchanged. The result is not checked to encode back the same.
std::string decode_display_label(std::string_view label);

}  // namespace kuvo_catalogue
