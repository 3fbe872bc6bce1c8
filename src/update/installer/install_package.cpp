/*
 * Carries a package from a path given by the caller to the system's package tool, stopping at the
 * first check that fails. install_package picks the tool family from the extension, has the files
 * copied to a private folder, runs check_and_install on the copy and then removes the folder. Each
 * failure travels up as a line of text in std::unexpected. The checks build on each other: the
 * signature vouches for the manifest, the manifest for the digest, and the digest for the file
 * that the package tools then open.
 */
#include "src/update/installer/install_package.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "src/update/installer/private_copy.h"
#include "src/update/installer/run_tool.h"
#include "src/update/manifest_signature.h"
#include "src/update/release_manifest.h"
#include "src/update/update_texts.h"
#include "src/update/version_compare.h"

namespace kuvo_update {
namespace {

enum class PackageKind { Deb, Rpm };

// What the package says about itself in its metadata, as opposed to its file name.
struct Fields {
  std::string name;
  std::string version;
};

// A file that can't be opened reads as an empty string. For the signature that still ends in a
// refusal, since empty text doesn't decode to 64 bytes.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without a newline, find gives npos and substr keeps the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::expected<Fields, std::string> package_fields(PackageKind kind, const std::filesystem::path& package,
                                                  const PackageTools& tools) {
  // The doubled backslash hands the tool a backslash and an n, which it turns into a newline
  // itself. Both tools thus print the name on one line and the version on the next, so one parser
  // serves both.
  auto result =
      kind == PackageKind::Deb
          ? run_tool(tools.dpkg_deb, {"--show", "--showformat=${Package}\\n${Version}\\n", package.string()},
                     true)
          : run_tool(tools.rpm, {"-qp", "--queryformat", "%{NAME}\\n%{VERSION}\\n", package.string()}, true);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->code != 0)
    return std::unexpected(fmt::format("пакет не читается: {}", package.filename().string()));
  const auto& out = result->output;
  const auto newline = out.find('\n');
  if (newline == std::string::npos)
    return std::unexpected(fmt::format("пакет не читается: {}", package.filename().string()));
  return Fields{out.substr(0, newline), first_line(std::string_view(out).substr(newline + 1))};
}

// The installed version, or none when the package is not installed.
std::expected<std::optional<std::string>, std::string> installed_version(PackageKind kind,
                                                                         const std::string& name,
                                                                         const PackageTools& tools) {
  auto result = kind == PackageKind::Deb
                    ? run_tool(tools.dpkg_query, {"--show", "--showformat=${Version}", name}, true)
                    : run_tool(tools.rpm, {"-q", "--queryformat", "%{VERSION}", name}, true);
  if (!result) return std::unexpected(std::move(result.error()));
  // A tool that could not be run is an error, but one that ran and exited non-zero is read as "not
  // installed". Empty output counts the same, as dpkg can know a name without having a version for
  // it.
  if (result->code != 0 || result->output.empty()) return std::nullopt;
  return first_line(result->output);
}

// Keep this order: the digest means nothing until the signature over the manifest holds, and the
// package tools should not parse the file until its digest has matched.
std::expected<void, std::string> check_and_install(PackageKind kind, const PrivateCopy& copy,
                                                   const InstallerSetup& setup) {
  // Read once, so the bytes whose signature is verified are the same bytes the digest is taken
  // from.
  const std::string manifest = read_text(copy.manifest);
  if (!verify_manifest_signature(manifest, read_text(copy.signature), setup.public_key))
    return std::unexpected(std::string(texts::kBadSignature));
  // The copy keeps the original file name, and that name is the key into the manifest. A renamed
  // package therefore finds no digest and is refused.
  const auto expected = manifest_digest(manifest, copy.package.filename().string());
  if (!expected) return std::unexpected(std::string(texts::kNoDigest));
  auto digest = file_sha256(copy.package);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != *expected)
    return std::unexpected(fmt::format("сумма файла не совпала с манифестом: {}", *digest));

  auto fields = package_fields(kind, copy.package, setup.tools);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (fields->name != setup.own_package) return std::unexpected(fmt::format("чужой пакет: {}", fields->name));
  auto installed = installed_version(kind, setup.own_package, setup.tools);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // The single star asks whether a version is installed at all, the double star reads it. With
  // none installed the comparison is skipped, so a first install goes through.
  if (*installed && !is_newer_version(fields->version, **installed))
    return std::unexpected(fmt::format("версия {} не новее установленной {}", fields->version, **installed));

  // dpkg -i would also replace a package with an older one, so the version check above is what
  // prevents a downgrade. Output is not captured; a failure is reported by exit code alone.
  auto done = kind == PackageKind::Deb ? run_tool(setup.tools.dpkg, {"-i", copy.package.string()}, false)
                                       : run_tool(setup.tools.rpm, {"-U", copy.package.string()}, false);
  if (!done) return std::unexpected(std::move(done.error()));
  if (done->code != 0) return std::unexpected(fmt::format("установщик пакета вернул {}", done->code));
  return {};
}

}  // namespace

std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("не открыть {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  char buffer[64 * 1024];
  // The last read usually comes up short and fails, yet gcount still holds its bytes. For 100000
  // bytes the passes hash 65536 and then 34464; the next read gets 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(context.get(), bytes, &size);
  std::string hex;
  // Two digits per byte keep leading zeros, so 10 becomes "0a". The result is compared as a string
  // with the manifest's digest, which is lower-cased as well.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const InstallerSetup& setup) {
  std::string extension = package.extension().string();
  // Lower-cases just this copy of the extension, so ".DEB" is accepted while the file name keeps
  // its case for the manifest lookup.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != ".deb" && extension != ".rpm")
    return std::unexpected(fmt::format("не пакет: {}", package.string()));
  const PackageKind kind = extension == ".deb" ? PackageKind::Deb : PackageKind::Rpm;

  auto copy = copy_into_private_folder(package, setup.private_base);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto result = check_and_install(kind, *copy, setup);
  std::error_code ignored;
  // Runs after success and failure alike. A cleanup error is dropped so that it can't replace the
  // result of the install.
  std::filesystem::remove_all(copy->folder, ignored);
  return result;
}

}  // namespace kuvo_update
