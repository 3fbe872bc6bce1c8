/*
 * Checks the steps around sending a support log: sealing it through an external program, building
 * the upload's file name and multipart body, and deciding what to do with a log whose upload
 * failed earlier. Small shell scripts stand in for the sealing program, so each way it can fail is
 * staged exactly. Nothing is sent over the network.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/support/support_upload.h"
#include "src/core/tests/temp_folder.h"

namespace kuvo_client {
namespace {

using testing::TempFolder;

// Writes the script over any earlier one in the same folder and makes it executable, since a newly
// written file is not.
std::filesystem::path sealer(const TempFolder& folder, std::string_view body) {
  const auto path = folder.path() / "kuvoengine";
  testing::write_file(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SupportUploadTest, SealedOnlyWithStatusZeroAndTheMagic) {
  TempFolder folder;
  // A report far larger than a pipe buffer: fed and read at once, no dead-lock.
  const std::string report(1 << 20, 'r');
  // The script exits with 3 unless it is given --seal-log, so success also proves that the
  // argument was passed.
  const auto whole =
      seal_report(sealer(folder, "[ \"$1\" = --seal-log ] || exit 3\nprintf KUVOLOG1; cat\n"), report);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "KUVOLOG1" + report);

  // Each script breaks one condition and keeps the others. The last one prints the right magic and
  // ends with status 0 but never reads the report, so the unfinished write alone must count as
  // failure.
  const struct {
    const char* name;
    const char* script;
  } failures[] = {
      {"status 1", "printf KUVOLOG1; cat >/dev/null; exit 1\n"},
      {"short", "printf KUVO; cat >/dev/null\n"},
      {"foreign", "printf XUVOLOG1xx; cat >/dev/null\n"},
      {"stops reading", "printf KUVOLOG1; exit 0\n"},
  };
  for (const auto& f : failures) EXPECT_FALSE(seal_report(sealer(folder, f.script), report)) << f.name;
  EXPECT_FALSE(seal_report(folder.path() / "missing", report));
  // A sealer that never ends is killed at the limit and the plain report goes.
  EXPECT_FALSE(seal_report(sealer(folder, "exec sleep 600\n"), "x", std::chrono::milliseconds(200)));
}

TEST(SupportUploadTest, MultipartBodyAndFileName) {
  EXPECT_EQ(upload_file_name("2025-03-07 10:00:00"), "kuvo-linux-2025-03-07-10-00-00.txt");
  EXPECT_EQ(multipart_body("kuvo1", "t", "text", "f.txt", "PAY"),
            "--kuvo1\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nt\r\n"
            "--kuvo1\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\ntext\r\n"
            "--kuvo1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nPAY\r\n--kuvo1--\r\n");
}

// The marker holds the failure time in seconds. More than 259200 seconds, three days, deletes the
// log; exactly that still retries. A file touched less than 600 seconds ago stops the attempt.
// Times in the future count as neither old nor recent, and "x12" reads as 0, which is far older
// than three days.
TEST(SupportUploadTest, RetryActionTable) {
  constexpr std::int64_t now = 1'700'000'000;
  const struct {
    const char* name;
    std::string marker;
    std::optional<std::int64_t> mtime;
    RetryAction action;
  } cases[] = {
      {"two days, touched an hour ago", std::to_string(now - 2 * 86400), now - 3600, RetryAction::Retry},
      {"over three days", std::to_string(now - 259201), now - 3600, RetryAction::Delete},
      {"exactly three days", std::to_string(now - 259200), now - 3600, RetryAction::Retry},
      {"touched five minutes ago", std::to_string(now - 3600), now - 300, RetryAction::Stop},
      {"touched ten minutes ago", std::to_string(now - 3600), now - 600, RetryAction::Retry},
      {"future mtime", std::to_string(now - 3600), now + 60, RetryAction::Retry},
      {"no mtime", " +" + std::to_string(now - 10) + "\n", std::nullopt, RetryAction::Retry},
      {"not a number counts as 0", "x12", now - 3600, RetryAction::Delete},
      {"failure time later than now", std::to_string(now + 100), now - 3600, RetryAction::Retry},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_action(c.marker, now, c.mtime), c.action) << c.name;
}

}  // namespace
}  // namespace kuvo_client
