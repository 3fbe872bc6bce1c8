#include <gtest/gtest.h>
#include <string>

#include "kuvo/settings.h"
#include "src/update/manifest_signature.h"
#include "src/update/release_manifest.h"
#include "src/update/tests/dev_signer.h"
#include "src/update/update_texts.h"
#include "src/update/version_compare.h"

namespace kuvo_update {
namespace {

constexpr std::string_view kOwn = "2.83.0";
const std::string kDigest(64, 'a');

TEST(VersionCompareTest, NewerThanOwnTable) {
  const struct {
    std::string_view text;
    bool newer;
  } cases[] = {
      {"2.84.0", true},
      {"2.83.1", true},
      {"3", true},
      {"2.83.0.1", true},
      {"2.83.0", false},
      {"2.83.0-rc1", false},
      {"2.83", false},
      {"2.9.9", false},
      {"v3", false},
      {"2.83.0.0", false},
      {"2.83.0.0.9", false},
      {"", false},
      {"99999999999999999999999.0", false},
      {"2_84", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.text, kOwn), c.newer) << c.text;
}

TEST(VersionCompareTest, PartsTakeLeadingDigitsOnly) {
  EXPECT_EQ(version_part("2.83x.0", 1), 83u);
  EXPECT_EQ(version_part("2.x83", 1), 0u);
  EXPECT_EQ(version_part("2.83", 2), 0u);
  EXPECT_EQ(version_part("18446744073709551615", 0), 18446744073709551615u);
  EXPECT_EQ(version_part("18446744073709551616", 0), 0u);
}

TEST(ReleaseManifestTest, UrlFileNameTable) {
  const struct {
    std::string_view url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://h/files/pkg.deb?x=1#y", "pkg.deb"},
      {"https://h/files/", std::nullopt},
      {"https://h/a/..", std::nullopt},
      {"https://h/a/.", std::nullopt},
      {"https://h/a#b/c.deb", "a"},
      {"x.rpm", "x.rpm"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_file_name(c.url), c.name) << c.url;
}

TEST(ReleaseManifestTest, ReadsTheFileOfTheInstallKindWithItsDigest) {
  const std::string manifest = R"({"version":" 2.84.0 ","linux":{"deb":"https://d.example/f/pkg.deb?x=1#y",
    "appimage":"/downloads/x.AppImage","rpm":"https://d.example/k.rpm"},
    "sha256":{"pkg.deb":" )" + std::string(64, 'A') +
                               R"( ","x.AppImage":"abc","k.rpm":")" + std::string(63, 'a') + "g\"}}";
  auto deb = read_release_manifest(manifest, "https://api.example", InstallKind::Deb, kOwn);
  ASSERT_TRUE(deb && *deb);
  EXPECT_EQ(**deb, (Release{"2.84.0", "https://d.example/f/pkg.deb?x=1#y", kDigest}));

  auto image = read_release_manifest(manifest, "https://api.example", InstallKind::AppImage, kOwn);
  ASSERT_TRUE(image && *image);
  EXPECT_EQ((*image)->url, "https://api.example/downloads/x.AppImage");  // no slash added
  EXPECT_EQ((*image)->sha256, std::nullopt);                             // too short: no digest

  auto rpm = read_release_manifest(manifest, "https://api.example", InstallKind::Rpm, kOwn);
  ASSERT_TRUE(rpm && *rpm);
  EXPECT_EQ((*rpm)->sha256, std::nullopt);  // a "g": no digest, still offered
  EXPECT_EQ(manifest_digest(manifest, "pkg.deb"), kDigest);
}

TEST(ReleaseManifestTest, FailuresAndNothingNewer) {
  const struct {
    std::string_view manifest;
    std::optional<std::string_view> error;  // none: nothing newer
  } cases[] = {
      {R"({"version":"2.83.0","linux":{}})", std::nullopt},
      {R"({"version":2})", texts::kNoVersion},
      {R"([1])", texts::kNoVersion},
      {R"({"version":"2.84.0"})", texts::kNoFileForSystem},
      {R"({"version":"2.84.0","linux":{"deb":5}})", texts::kNoFileForSystem},
  };
  for (const auto& c : cases) {
    const auto result = read_release_manifest(c.manifest, "https://o", InstallKind::Deb, kOwn);
    if (c.error) {
      ASSERT_FALSE(result) << c.manifest;
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << c.manifest;
      EXPECT_FALSE(*result);
    }
  }
  EXPECT_FALSE(read_release_manifest("not json", "https://o", InstallKind::Deb, kOwn));
}

using testing::sign_with_dev_key;

TEST(ManifestSignatureTest, OnlyTheReleaseKeyOverTheExactBytesCounts) {
  const std::string manifest = R"({"version":"2.84.0"})";
  const std::string signature = sign_with_dev_key(manifest);
  const auto key = kuvo::settings::update_public_key;
  EXPECT_TRUE(verify_manifest_signature(manifest, signature, key));
  EXPECT_TRUE(verify_manifest_signature(manifest, signature + "\n", key));
  EXPECT_FALSE(verify_manifest_signature(manifest + " ", signature, key));          // other bytes
  EXPECT_FALSE(verify_manifest_signature(manifest, sign_with_dev_key("{}"), key));  // other document
  EXPECT_FALSE(verify_manifest_signature(manifest, "", key));                       // unsigned
  EXPECT_FALSE(verify_manifest_signature(manifest, signature.substr(0, 84) + "AAAA", key));
  EXPECT_FALSE(verify_manifest_signature(manifest, "!!!!", key));
  EXPECT_FALSE(verify_manifest_signature(manifest, signature, std::string(64, '0')));  // other key
  EXPECT_FALSE(verify_manifest_signature(manifest, signature, "zz"));
}

}  // namespace
}  // namespace kuvo_update
