#pragma once
// Flag pictures: PNG bytes decoded to premultiplied RGBA, the round picture cut from
// their centre, and the disk cache file of a flag's URL. Pure work that runs on a flag's
// download thread (QImage and QImageReader are safe off the UI thread).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo_client {

// Larger pictures are not decoded.
inline constexpr std::uint32_t kFlagMostPixelsPerSide = 4096;
// Larger bodies are refused.
inline constexpr std::size_t kFlagMostBytes = 524288;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // premultiplied, row by row
  friend bool operator==(const DecodedImage&, const DecodedImage&) = default;
};

// PNG only (the format is never guessed from the content); none when the bytes do not
// decode or a side is over the limit.
std::optional<DecodedImage> decode_flag_image(std::string_view bytes);
// The centred square, with a soft round edge and transparent corners.
DecodedImage round_flag(const DecodedImage& image);
// The pixels as a PNG data URL for the interface.
std::string flag_data_url(const DecodedImage& image);

std::uint64_t fnv1a64(std::string_view bytes);
// <cache>/flags/<fnv of the URL>.png; makes the folder when missing.
std::filesystem::path flag_cache_path(std::string_view url);

}  // namespace kuvo_client
