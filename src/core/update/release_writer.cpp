/*
 * Takes a file in chunks, writes them to a part file while hashing and counting them, and renames
 * the part file once the checks pass. The order is create, any number of writes, then finish or
 * abandon. A non-negative fd_ marks an open part file that this object must clean up; at -1,
 * abandon and the destructor do nothing.
 */
#include "src/core/update/release_writer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "src/core/update/update_client_texts.h"

namespace kuvo_client {
namespace {
constexpr mode_t kPartFileMode = 0666;

std::string errno_text(int error) { return std::strerror(error); }
}  // namespace

struct ReleaseWriter::Digest {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  // Finalising ends the context, so this can be called only once, after the last chunk. SHA-256's
  // 32 bytes become 64 lower-case hex digits; finish compares them as text, so an upper-case
  // digest would not match.
  std::string hex() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(context, bytes, &size);
    std::string out;
    for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
  }
};

// " +42 " gives 42, while "+", "-1", "4 2" and a blank value give none.
std::optional<std::uint64_t> content_length_value(std::string_view value) {
  // Bytes above 0x7f are refused whether char is signed or not: they are either negative or
  // greater than 0x7e.
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  const auto start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  value = value.substr(start, value.find_last_not_of(" \t") - start + 1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: after
    // 1844674407370955161 a final digit 5 passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

ReleaseWriter::ReleaseWriter(std::filesystem::path final_path, std::filesystem::path part_path, int fd)
    : final_path_(std::move(final_path)),
      part_path_(std::move(part_path)),
      fd_(fd),
      digest_(std::make_unique<Digest>()) {}

// The source is left with -1, so its destructor neither closes the descriptor nor deletes the part
// file that now belongs to this object. create relies on this when it returns the writer.
ReleaseWriter::ReleaseWriter(ReleaseWriter&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      part_path_(std::move(other.part_path_)),
      fd_(std::exchange(other.fd_, -1)),
      count_(other.count_),
      digest_(std::move(other.digest_)) {}

ReleaseWriter::~ReleaseWriter() { abandon(); }

std::expected<ReleaseWriter, std::string> ReleaseWriter::create(std::filesystem::path final_path) {
  std::filesystem::path part = final_path;
  part += ".part";
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPartFileMode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return ReleaseWriter(std::move(final_path), std::move(part), fd);
}

// The digest and the count take the whole chunk before the disk does, so a failed write must be
// followed by abandon; repeating the chunk would count it twice.
std::expected<void, std::string> ReleaseWriter::write(std::string_view chunk) {
  EVP_DigestUpdate(digest_->context, chunk.data(), chunk.size());
  count_ += chunk.size();
  while (!chunk.empty()) {
    // write may accept less than it was given: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ReleaseWriter::abandon() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  std::error_code ignored;
  std::filesystem::remove(part_path_, ignored);
}

std::expected<std::filesystem::path, std::string> ReleaseWriter::finish(
    std::optional<std::uint64_t> expected_length, const std::optional<std::string>& sha256) {
  auto fail = [this](std::string text) -> std::expected<std::filesystem::path, std::string> {
    abandon();
    return std::unexpected(std::move(text));
  };
  // The data is flushed to storage before the rename, so the final name is not given to content
  // that is still only cached.
  int status;
  do status = ::fsync(fd_);
  while (status != 0 && errno == EINTR);
  if (status != 0) return fail(errno_text(errno));
  // A short file would fail the digest as well; checking the length first gives the more telling
  // message.
  if (expected_length && *expected_length != count_)
    return fail(fmt::format(fmt::runtime(update_texts::kCutShort), count_, *expected_length));
  if (count_ == 0) return fail(std::string(update_texts::kEmptyFile));
  const std::string digest = digest_->hex();
  if (!sha256 || *sha256 != digest)
    return fail(fmt::format(fmt::runtime(update_texts::kDigestMismatch), digest));
  ::close(std::exchange(fd_, -1));
  // With fd_ already at -1, a later abandon or the destructor leaves the files alone, whether the
  // rename works or not.
  std::error_code error;
  std::filesystem::rename(part_path_, final_path_, error);
  if (error) return std::unexpected(error.message());  // the part file stays
  return final_path_;
}

}  // namespace kuvo_client
