/*
 * Checks how a downloaded release is taken in, from the length header to the final file name.
 * ReleaseWriter is used in a fixed order: create, then write for each piece, then finish with the
 * expected length and digest. Until finish accepts them the bytes sit in a .part file; acceptance
 * renames it and refusal deletes it and returns a text for the user. The last test shows that a
 * release without a digest is turned down before any download.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/tests/temp_folder.h"
#include "src/core/update/release_download.h"
#include "src/core/update/release_writer.h"
#include "src/update/update_texts.h"

namespace kuvo_client {
namespace {

using testing::TempFolder;

// SHA-256 of "hello".
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Blanks and tabs around the number and one leading plus are accepted. 18446744073709551616 is
// 2^64, one more than 64 bits hold, and must give no value rather than wrap to 0.
TEST(ReleaseWriterTest, ContentLengthValueTable) {
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"12", 12},
      {" +12", 12},
      {"12 ", 12},
      {"\t12\t", 12},
      {"-12", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1\x01", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length_value(c.value), c.length) << c.value;
}

TEST(ReleaseWriterTest, AcceptedFileIsRenamedAndNoPartStays) {
  TempFolder folder;
  auto writer = ReleaseWriter::create(folder.path() / "pkg.deb");
  ASSERT_TRUE(writer);
  // Two pieces, so the length of 5 and the digest must cover everything written, not just the last
  // call.
  ASSERT_TRUE(writer->write("hel"));
  ASSERT_TRUE(writer->write("lo"));
  const auto done = writer->finish(5, kHelloDigest);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_file(folder.path() / "pkg.deb"), "hello");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "pkg.deb.part"));
}

TEST(ReleaseWriterTest, RefusalsDeleteThePartFile) {
  // The first body has the right digest and fails on length alone. The second matches its length
  // of 0 yet is refused for being empty, ahead of the digest. A missing length skips that check,
  // but a missing digest is a refusal.
  const struct {
    std::string body;
    std::optional<std::uint64_t> length;
    std::optional<std::string> digest;
    std::string error;
  } cases[] = {
      {"hello", 100, kHelloDigest, "загрузка оборвалась: 5 из 100 байт"},
      {"", 0, kHelloDigest, "сервер отдал пустой файл"},
      // The digest of what came, never the expected one.
      {"hellO", std::nullopt, kHelloDigest,
       "сумма файла не совпала с манифестом: "
       "04a6f55face2f46be8c23f627d539827615851e10751b63ec59db6d2c706b770"},
      {"hello", std::nullopt, std::nullopt, "сумма файла не совпала с манифестом: " + kHelloDigest},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    // A leftover from an earlier run must be discarded: kept in front of "hello", it would make 10
    // bytes and another digest than the errors name.
    testing::write_file(folder.path() / "pkg.deb.part", "stale");
    auto writer = ReleaseWriter::create(folder.path() / "pkg.deb");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(c.body));
    const auto done = writer->finish(c.length, c.digest);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pkg.deb.part"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pkg.deb"));
  }
}

TEST(ReleaseDownloadTest, NoDigestNoRequestAndPrivateFolder) {
  TempFolder folder;
  const auto update = prepare_update_folder(folder.path() / "cache");
  ASSERT_TRUE(update);
  struct stat info {};
  ASSERT_EQ(::stat(update->c_str(), &info), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // An unreachable URL: a refusal before any request is the only way to get this text.
  const auto refused = download_release_file(
      kuvo_update::Release{"2.84.0", "https://127.0.0.1:1/x.deb", std::nullopt}, *update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kuvo_update::texts::kNoDigest);
  EXPECT_TRUE(std::filesystem::is_empty(*update));
}

}  // namespace
}  // namespace kuvo_client
