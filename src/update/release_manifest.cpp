/*
 * Reads the JSON release manifest for two users: the update check, which wants a newer release
 * with its address, and the installer, which wants the digest for one file name. Both go through
 * digest_from, so a digest is normalized and validated the same way for each. Nothing here
 * verifies the signature; a caller must do that on the same bytes.
 */
#include "src/update/release_manifest.h"

#include <nlohmann/json.hpp>

#include "src/update/update_texts.h"
#include "src/update/version_compare.h"

namespace kuvo_update {
namespace {
constexpr std::size_t kDigestHexDigits = 64;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto start = text.find_first_not_of(kBlank);
  // Blank text returns early, so below there is at least one character to find from the end.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

// The member of an object, or null (also when `value` is no object).
const nlohmann::json* member(const nlohmann::json* value, std::string_view name) {
  // Passing null through lets lookups be nested: if the outer member is missing, the inner call
  // gives null as well.
  if (!value || !value->is_object()) return nullptr;
  const auto found = value->find(std::string(name));
  return found == value->end() ? nullptr : &*found;
}

std::optional<std::string> digest_from(const nlohmann::json& document, std::string_view file_name) {
  const auto* entry = member(member(&document, "sha256"), file_name);
  if (!entry || !entry->is_string()) return std::nullopt;
  std::string digest(trim(entry->get_ref<const std::string&>()));
  // Lower-cased because the installer compares the digest as a string with the lower-case output
  // of file_sha256.
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (digest.size() != kDigestHexDigits) return std::nullopt;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return digest;
}
}  // namespace

std::string_view install_kind_member(InstallKind kind) {
  switch (kind) {
    case InstallKind::AppImage: return "appimage";
    case InstallKind::Deb: return "deb";
    case InstallKind::Rpm: return "rpm";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "rpm";
}

std::optional<std::string> url_file_name(std::string_view url) {
  // The query and fragment go first, since a slash inside them would mislead rfind:
  // "/dl/app.deb?from=a/b" gives "app.deb". An address ending in a slash leaves an empty name and
  // yields none.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> manifest_digest(std::string_view manifest, std::string_view file_name) {
  // The false turns off exceptions: malformed JSON comes back as a discarded value, tested next.
  const auto document = nlohmann::json::parse(manifest, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return digest_from(document, file_name);
}

// There are three outcomes: an error for an unusable manifest, an empty optional when there is
// nothing newer, and otherwise the release.
std::expected<std::optional<Release>, std::string> read_release_manifest(std::string_view manifest,
                                                                         std::string_view origin,
                                                                         InstallKind kind,
                                                                         std::string_view own_version) {
  const auto document = nlohmann::json::parse(manifest, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("манифест не в JSON"));
  const auto* version = member(&document, "version");
  if (!version || !version->is_string()) return std::unexpected(std::string(texts::kNoVersion));
  Release release{
      .version = std::string(trim(version->get_ref<const std::string&>())), .url = {}, .sha256 = {}};
  // Decided before the file entry is looked up, so a manifest without a file for this system is no
  // error while there is nothing newer to fetch.
  if (!is_newer_version(release.version, own_version)) return std::nullopt;

  const auto* file = member(member(&document, "linux"), install_kind_member(kind));
  if (!file || !file->is_string()) return std::unexpected(std::string(texts::kNoFileForSystem));
  const auto& url = file->get_ref<const std::string&>();
  // A missing or malformed digest is not an error here; sha256 just stays empty, and the caller
  // has to deal with that.
  if (const auto name = url_file_name(url)) release.sha256 = digest_from(document, *name);
  // A relative address is joined to the origin as it stands. No slash is added, so one of the two
  // must supply it.
  release.url = url.starts_with("http") ? url : std::string(origin) + url;
  return release;
}

}  // namespace kuvo_update
