/*
 * Supplies the pieces of a CONNECT request and of the wait for its reply: the authority, the
 * padding value, a readable status and the delay before the node is probed. The functions keep no
 * state of their own; the delay is worked out from what the connection's activity record holds at
 * that moment, and the padding depends only on the number passed in.
 */
#include "kuvo-transport/naive/connect_request.h"

#include <fmt/format.h>
#include <algorithm>
#include <string_view>

#include "kuvo-transport/naive/xorshift.h"

namespace kuvo_transport::naive {

using namespace std::chrono_literals;

namespace {

// There must be at least 16 characters here, since the padding picks them by a four-bit index.
constexpr std::string_view kPaddingChars = "!#$()+<>?@[]^`{}";
constexpr std::uint64_t kNodeSilenceMs = 19999;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

// The port is joined on before the check, so the whole text is tested. A host with a space or a
// non-ASCII byte gives nullopt, and the caller has to handle that instead of sending it.
std::optional<std::string> connect_authority(const kuvo_common::TargetHost& host, std::uint16_t port) {
  std::string text = fmt::format("{}:{}", host.to_string(), port);
  // Spaces, control characters and bytes beyond ASCII cannot travel in an authority.
  const bool fits = std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 32 && b < 127;
  });
  if (!fits) return std::nullopt;
  return text;
}

std::string padding_header_value(std::uint64_t draw) {
  // A xorshift generator stays at zero once there, so the lowest bit is forced on. As a result
  // draws 6 and 7 give the same padding.
  std::uint64_t state = draw | 1;
  const std::uint64_t d1 = xorshift64star_draw(state);
  const std::uint64_t d2 = xorshift64star_draw(state);
  // The top five bits of the first draw add 0 to 31, for a length of 30 to 61. That leaves room
  // for the 16 characters written next.
  std::string value(30 + (d1 >> 59), '~');
  // Each four bits of the second draw, lowest first, pick one character: a lowest group of 3 gives
  // '('. The rest of the value stays '~'.
  for (std::size_t i = 0; i < 16; ++i) value[i] = kPaddingChars[(d2 >> (4 * i)) % 16];
  return value;
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Long silence is tested first, so it overrides the CDN delay too. A connection that has received
// nothing has stamp 0 and isn't taken for a silent one.
std::chrono::milliseconds reply_probe_delay(const NaiveConnState& state, Stamp now) {
  const Stamp last = state.activity->recv.last_ms.load(std::memory_order_relaxed);
  if (last != 0 && now > last + kNodeSilenceMs) return 0ms;
  if (state.via_cdn) return 3000ms;
  const std::uint32_t rtt = state.activity->rtt_ms.load(std::memory_order_relaxed);
  if (rtt == 0) return 2000ms;
  // A round trip of 100 ms gives 700, raised to 800; 300 gives 1500; from 425 on the result is
  // 2000. The 64-bit factor keeps the product from overflowing.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(4ull * rtt + 300, 800, 2000));
}

}  // namespace kuvo_transport::naive
