/*
 * Checks that read_config turns a plain or sealed document into the same JSON tree, and that its
 * failures come back as one line naming the path and the reason. Each test writes its text into
 * its own temporary folder and reads it back by path, so file access is exercised along with
 * opening and parsing. Sealed inputs come from seal_envelope and are then damaged or, in one case,
 * assembled by hand. The exact Russian messages are compared, so a change of wording in the reader
 * must be matched here.
 */
#include "kuvo-engine/intake/read_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kuvo-common/base64.h"
#include "kuvo-common/envelope/envelope.h"
#include "kuvo-engine/intake/tests/temp_dir.h"
#include "kuvo-engine/shown_path.h"

namespace kuvoengine {
namespace {

using nlohmann::json;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view kDocument =
    R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],"log":{}})";

// The duplicate-key case starts with a "log" that holds a level and ends with an empty one; it
// equals kDocument only if the later value replaces the earlier one instead of merging with it.
TEST(ReadConfig, ReadsPlainAndSealedDocuments) {
  const std::string sealed = kuvo_common::seal_envelope(kDocument);
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", std::string(kDocument)},
      {"plain with blank lines after", std::string(kDocument) + "\n\n  \t\r\n"},
      {"sealed", sealed},
      {"sealed with blank lines around", "\n\r\n  " + sealed + "\n\n"},
      {"sealed with Unicode blanks around", "\u00a0\u2003" + sealed + "\u3000"},
      {"duplicate key: the last one counts",
       R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],"log":{}})"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "config.json", c.text);
    const auto tree = read_config((dir / "config.json").string());
    ASSERT_TRUE(tree) << c.name << ": " << tree.error().text;
    // Trees are compared rather than text, so whitespace and key order in the file do not matter.
    EXPECT_EQ(*tree, json::parse(kDocument)) << c.name;
  }
}

TEST(ReadConfig, FailuresCarryTheShownPathAndTheReason) {
  TempDir dir;
  const std::string path = (dir / "config.json").string();
  const std::string prefix = "конфиг " + path + ": ";
  const std::string sealed = kuvo_common::seal_envelope(kDocument);
  std::string flipped = sealed;
  // The replacement has to differ from the character it replaces: a final 'A' becomes 'B',
  // anything else becomes 'A'. Writing 'A' unconditionally could leave the envelope intact.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string_view name;
    std::string text;
    std::string reason;  // empty: only the prefix is checked
  };
  // Damage to an envelope gives one fixed reason, wherever it lies. The 42 characters carry 42 * 6
  // = 252 bits, which is 31 whole bytes, one short of the 32-byte body used further down. The plus
  // and slash cases replace the character at index 9, inside the body after the four-character
  // "kv1."; the blank case inserts one there and drops nothing.
  const Case cases[] = {
      {"prefix alone", "kv1.", "конфиг повреждён"},
      {"prefix alone with blanks", "  kv1.\n", "конфиг повреждён"},
      {"31-byte body", "kv1." + std::string(42, 'A'), "конфиг повреждён"},
      {"padding", sealed + "=", "конфиг повреждён"},
      {"plus", sealed.substr(0, 9) + "+" + sealed.substr(10), "конфиг повреждён"},
      {"slash", sealed.substr(0, 9) + "/" + sealed.substr(10), "конфиг повреждён"},
      {"blank inside", sealed.substr(0, 9) + " " + sealed.substr(9), "конфиг повреждён"},
      {"changed tag", flipped, "конфиг повреждён"},
      {"not UTF-8", "{\"log\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"second value", std::string(kDocument) + "\n{}", ""},
      {"not JSON", "kv2.abc", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, which keeps the prefix built above valid for the whole
    // table.
    write_file(path, c.text);
    const auto tree = read_config(path);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error().kind, IntakeErrorKind::Config) << c.name;
    EXPECT_TRUE(tree.error().text.starts_with(prefix)) << c.name << ": " << tree.error().text;
    if (!c.reason.empty()) {
      EXPECT_EQ(tree.error().text, prefix + c.reason) << c.name;
    }
  }

  // A missing file has its own path, so the expected text is built afresh instead of from prefix.
  const auto missing = read_config((dir / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "конфиг " + (dir / "missing.json").string() + ": No such file or directory (os error 2)");
}

// A parser message that quotes the offending text would expose decrypted content. The four
// documents break in different places: a trailing comma, a missing separator, a raw line break
// inside a string and an unquoted word.
TEST(ReadConfig, ReaderErrorsOfASealedDocumentNeverShowItsBytes) {
  TempDir dir;
  const std::string path = (dir / "config.json").string();
  // Secrets that a broken document must not leak into the status line.
  for (const std::string_view secret : {R"({"secret":"hunter2",})", R"({"secret":"hunter2" "x"})",
                                        "{\"secret\":\"hunter2\n\"}", R"({"secret":hunter2})"}) {
    write_file(path, kuvo_common::seal_envelope(secret));
    const auto tree = read_config(path);
    ASSERT_FALSE(tree) << secret;
    // Searching for "hunter" instead of the full "hunter2" also catches a message that quotes only
    // part of the value.
    EXPECT_EQ(tree.error().text.find("hunter"), std::string::npos) << tree.error().text;
    // The position must survive, so that the message still helps to find the mistake.
    EXPECT_NE(tree.error().text.find("line 1"), std::string::npos) << tree.error().text;
  }
  // The empty plaintext of a 32-byte body fails as JSON, not as a corrupt envelope.
  std::vector<std::uint8_t> body(16, 0x42);
  const std::string_view label = "kv1";
  // The MAC covers the label and the first 16 bytes, so it has to be computed before the tag is
  // appended to the same vector. Its first 16 bytes then bring the body to 16 + 16 = 32, leaving
  // no room for ciphertext.
  const auto tag =
      kuvo_common::mac_parts({{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, body});
  body.insert(body.end(), tag.begin(), tag.begin() + 16);
  write_file(path, "kv1." + kuvo_common::encode_base64(body, kuvo_common::Base64Alphabet::UrlSafe,
                                                       kuvo_common::Base64Padding::Unpadded));
  EXPECT_EQ(read_config(path).error().text,
            "конфиг " + path + ": JSON: unexpected end of input at line 1, column 1");
}

TEST(ReadConfig, PathsThatCannotBeShownAreReplaced) {
  TempDir dir;
  // The escape ends at 'i', which is not a hex digit, so the name holds the single control
  // character 0x01. shown_path refuses it and puts a placeholder with the character count in place
  // of the path.
  const std::string odd = (dir / "conf\x01ig.json").string();
  const auto tree = read_config(odd);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text, "конфиг " + shown_path(odd) + ": No such file or directory (os error 2)");
  EXPECT_EQ(tree.error().text.find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace kuvoengine
