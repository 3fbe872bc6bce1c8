#pragma once
// The release manifest as the client reads it: the newest version, one file URL per
// install kind and a digest per file name. Everything else in it is ignored.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo_update {

struct Release {
  std::string version;
  std::string url;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  bool operator==(const Release&) const = default;
};

enum class InstallKind { AppImage, Deb, Rpm };
std::string_view install_kind_member(InstallKind kind);

// The file name of a URL: cut at the first '?' or '#', the part after the last '/';
// none for an empty name, "." and "..".
std::optional<std::string> url_file_name(std::string_view url);

// The digest that the manifest gives for `file_name`: trimmed, lower-cased, and only
// when it is 64 hex digits. `manifest` is the manifest's text.
std::optional<std::string> manifest_digest(std::string_view manifest, std::string_view file_name);

// Reads a manifest text that the release key vouched for. An error is the text that
// fails the check (also when the text is not JSON); none means nothing newer than
// `own_version`. A relative file URL is appended to `origin` as it stands.
std::expected<std::optional<Release>, std::string> read_release_manifest(std::string_view manifest,
                                                                         std::string_view origin,
                                                                         InstallKind kind,
                                                                         std::string_view own_version);

}  // namespace kuvo_update
