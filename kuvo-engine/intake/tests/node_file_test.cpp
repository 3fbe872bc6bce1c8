/*
 * Exercises the text file that remembers node addresses between runs: where it lies, which lines
 * load, and how it is saved. Real files in a temporary directory are used, because the save is
 * judged by inodes and hard links as well as by content. Loading and saving report no errors, so
 * the tests look at the resulting map or at the disk.
 */
#include "kuvo-engine/intake/node_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kuvo-engine/intake/tests/ip_text.h"
#include "kuvo-engine/intake/tests/temp_dir.h"

namespace kuvoengine {
namespace {

using kuvo_common::IpAddr;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::ip;

// Tells whether two names lead to one file; a failed stat is reported through the expectation.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(NodeFile, SitsBesideTheCacheFileWithItsOwnExtension) {
  EXPECT_EQ(node_file_path("/var/lib/kuvo/vpn_cache.db"), "/var/lib/kuvo/vpn_cache.nodes");
  EXPECT_EQ(node_file_path("cache"), "cache.nodes");
  // Only the last extension is replaced: "a.b.c" gives "a.b.nodes".
  EXPECT_EQ(node_file_path("/x/a.b.c"), "/x/a.b.nodes");
}

TEST(NodeFile, LoadsUsableLinesAndSkipsTheRest) {
  TempDir dir;
  const auto file = dir / "vpn_cache.nodes";
  write_file(file,
             "a.example 192.0.2.1\r\n"  // CRLF ending reads
             "b.example 192.0.2.2 \n"   // trailing blank: skipped
             "c.example  192.0.2.3\n"   // two blanks: the rest is not an address
             " 192.0.2.4\n"             // empty name
             "d.example\n"              // no blank
             "e.example 198.18.0.7\n"   // fake range
             "f.example 2001:db8::6\n"
             "g.example 10.0.0.1\n"
             "g.example 10.0.0.2\n"  // last usable line wins
             "g.example not-an-address\n"
             "h.example 192.0.2.08");  // no leading zeros; no final line feed needed
  const RememberedNodes expected = {
      {"a.example", ip("192.0.2.1")}, {"f.example", ip("2001:db8::6")}, {"g.example", ip("10.0.0.2")}};
  EXPECT_EQ(load_remembered_nodes(file), expected);

  // One bad line spoils the whole file: the valid a.example line before it is not loaded either.
  write_file(file, "a.example 192.0.2.1\n\xff\xfe\n");
  EXPECT_TRUE(load_remembered_nodes(file).empty()) << "not UTF-8: not text";
  EXPECT_TRUE(load_remembered_nodes(dir / "missing.nodes").empty());
  EXPECT_TRUE(load_remembered_nodes(dir.path()).empty()) << "a directory";
}

TEST(NodeFile, SaveReplacesTheFileThroughATemporarySibling) {
  TempDir dir;
  const auto file = dir / "vpn_cache.nodes";
  write_file(file, "old.example 192.0.2.9");
  // A second name for the old file: writing in place would change what it shows.
  const auto witness = dir / "witness";
  // The hard link keeps the old inode reachable after the name is given to a new file.
  ASSERT_EQ(::link(file.c_str(), witness.c_str()), 0);

  save_remembered_nodes(file, {{"b.example", ip("2001:db8::2")}, {"a.example", ip("192.0.2.1")}});

  // The saved map replaces the old content instead of being merged with it, so old.example is
  // gone. Lines come out sorted by name, with no line feed after the last.
  EXPECT_EQ(read_file(file), "a.example 192.0.2.1\nb.example 2001:db8::2");
  EXPECT_EQ(read_file(witness), "old.example 192.0.2.9");
  EXPECT_NE(inode_of(file), inode_of(witness));
  EXPECT_FALSE(std::filesystem::exists(dir / "vpn_cache.nodes.tmp"));
  EXPECT_EQ(load_remembered_nodes(file),
            (RememberedNodes{{"a.example", ip("192.0.2.1")}, {"b.example", ip("2001:db8::2")}}));
}

TEST(NodeFile, SaveFailuresAreSilent) {
  TempDir dir;
  // The missing folder makes the temporary sibling impossible to create, so the save has to give
  // up without throwing.
  const auto file = dir / "gone" / "vpn_cache.nodes";  // its folder does not exist
  save_remembered_nodes(file, {{"a.example", ip("192.0.2.1")}});
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace kuvoengine
