/*
 * Turns PNG bytes into a round picture and back into PNG text, and names the cache file of a URL.
 * decode_flag_image yields premultiplied RGBA in a plain vector, round_flag cuts the centre square
 * and fades its edge, and flag_data_url encodes the result. The functions share no state; what
 * links them is the pixel layout, four bytes a pixel with rows packed tightly.
 */
#include "src/core/flags/flag_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/core/paths/client_paths.h"

namespace kuvo_client {

std::optional<DecodedImage> decode_flag_image(std::string_view bytes) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer, "png");
  reader.setAutoDetectImageFormat(false);
  // The size comes from the reader before the pixels are decoded, so an oversized picture is
  // turned away before memory is spent on it.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > static_cast<int>(kFlagMostPixelsPerSide) ||
      size.height() > static_cast<int>(kFlagMostPixelsPerSide))
    return std::nullopt;
  const QImage read = reader.read();
  if (read.isNull()) return std::nullopt;
  // Fixes the byte order to R, G, B, A with plain alpha, whatever the PNG held, because the loop
  // below reads bytes by position.
  const QImage image = read.convertToFormat(QImage::Format_RGBA8888);
  DecodedImage decoded{.width = static_cast<std::uint32_t>(image.width()),
                       .height = static_cast<std::uint32_t>(image.height()),
                       .rgba = {}};
  decoded.rgba.reserve(std::size_t{decoded.width} * decoded.height * 4);
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      const std::uint8_t* pixel = row + std::size_t(x) * 4;
      const unsigned alpha = pixel[3];
      // Adding 127 makes the division round to nearest: channel 200 at alpha 128 gives (25600 +
      // 127) / 255 = 100.
      for (int channel = 0; channel < 3; ++channel)
        decoded.rgba.push_back(static_cast<std::uint8_t>((pixel[channel] * alpha + 127) / 255));
      decoded.rgba.push_back(static_cast<std::uint8_t>(alpha));
    }
  }
  return decoded;
}

DecodedImage round_flag(const DecodedImage& image) {
  const std::uint32_t side = std::min(image.width, image.height);
  if (side == 0) return image;
  // A 60 by 40 picture has side 40, left 10 and top 0. With an odd surplus the extra column or row
  // is lost on the right or bottom.
  const std::uint32_t left = (image.width - side) / 2;
  const std::uint32_t top = (image.height - side) / 2;
  const double centre = side / 2.0;
  DecodedImage round{
      .width = side, .height = side, .rgba = std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::uint32_t i = 0; i < side; ++i) {
    for (std::uint32_t j = 0; j < side; ++j) {
      const double distance = std::hypot(j + 0.5 - centre, i + 0.5 - centre);
      // Distance is measured from the pixel's middle. Coverage is 1 from half a pixel inside the
      // circle, 0.5 on it and 0 from half a pixel outside. With side 4 the corner pixel lies 2.12
      // from the centre and gets 2 - 2.12 + 0.5 = 0.38.
      const double coverage = std::clamp(centre - distance + 0.5, 0.0, 1.0);
      if (coverage == 0.0) continue;  // left all zero
      const std::size_t from = ((std::size_t{top} + i) * image.width + left + j) * 4;
      const std::size_t to = (std::size_t{i} * side + j) * 4;
      // Alpha is scaled along with the colours, which keeps the pixel premultiplied.
      for (int b = 0; b < 4; ++b)
        round.rgba[to + b] =
            static_cast<std::uint8_t>(std::clamp(image.rgba[from + b] * coverage + 0.5, 0.0, 255.0));
    }
  }
  return round;
}

std::string flag_data_url(const DecodedImage& image) {
  // Borrows the vector's memory without copying, so it must not outlive the image argument.
  const QImage wrapped(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                       static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888_Premultiplied);
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !wrapped.save(&buffer, "png")) return {};
  return "data:image/png;base64," + png.toBase64().toStdString();
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    // The cast stops bytes above 127 from being sign-extended where char is signed, which would
    // change the hash and so the cache file names.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::filesystem::path flag_cache_path(std::string_view url) {
  const std::filesystem::path folder = cache_dir() / "flags";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // Sixteen hex digits with leading zeros give names of one length, and no character of the URL
  // reaches the path.
  return folder / fmt::format("{:016x}.png", fnv1a64(url));
}

}  // namespace kuvo_client
