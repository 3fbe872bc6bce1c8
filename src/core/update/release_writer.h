#pragma once
// The release file while it arrives: every chunk goes to `<name>.part`, into a SHA-256
// digest and into a byte count at once, so the file is never held in memory and the
// digest is ready with the last chunk. Only a file whose length and digest hold is
// renamed to its final name; on any failure the part file is deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_client {

// A Content-Length value as a length: visible ASCII (tab allowed), trimmed, decimal
// digits with an optional '+', fitting 64 bits; else none.
std::optional<std::uint64_t> content_length_value(std::string_view value);

class ReleaseWriter {
 public:
  // Deletes a stale part file and creates a fresh one (mode 0666 before the umask).
  static std::expected<ReleaseWriter, std::string> create(std::filesystem::path final_path);
  ReleaseWriter(ReleaseWriter&&) noexcept;
  ReleaseWriter& operator=(ReleaseWriter&&) = delete;
  ~ReleaseWriter();

  std::expected<void, std::string> write(std::string_view chunk);
  std::uint64_t count() const { return count_; }

  // Checks the length (when known), emptiness and the digest, in that order; the final
  // path, or the error text with the part file gone.
  std::expected<std::filesystem::path, std::string> finish(std::optional<std::uint64_t> expected_length,
                                                           const std::optional<std::string>& sha256);
  // Closes and deletes the part file (a failed transfer).
  void abandon();

 private:
  struct Digest;
  ReleaseWriter(std::filesystem::path final_path, std::filesystem::path part_path, int fd);

  std::filesystem::path final_path_;
  std::filesystem::path part_path_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
  std::unique_ptr<Digest> digest_;
};

}  // namespace kuvo_client
