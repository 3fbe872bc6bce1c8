#pragma once
// The filler text of hysteria2 requests: letters and digits from the secure generator.
#include <cstddef>
#include <string>

namespace kuvo_transport::hysteria2 {

inline constexpr std::string_view kPaddingAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A length drawn uniformly from [low, high), each character uniformly from the alphabet.
std::string random_padding(std::size_t low, std::size_t high);

// A value drawn uniformly from [low, high).
std::size_t random_below(std::size_t low, std::size_t high);

}  // namespace kuvo_transport::hysteria2
