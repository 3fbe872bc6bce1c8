/*
 * Checks the sealing of a log from the inside out: the gzip stream, the sealed record with its
 * faults, and the mode that works over three descriptors. The gunzip helper decodes through zlib,
 * so gzip_log is held to what a standard decoder accepts. The record is checked by its layout and
 * by what differs between two runs; it is not opened here.
 */
#include "kuvo-engine/seal_log.h"

#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <random>

#include "kuvo/settings.h"

namespace kuvoengine {
namespace {

Bytes gunzip(const Bytes& stream) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper in place of its own.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  Bytes out(1 << 16);
  Bytes result;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // next_out stands just past the last byte produced, so this appends one chunk of at most 65536
    // bytes. The 300000-byte input needs at least five rounds; the loop ends at the end of the
    // stream or on an error.
    result.insert(result.end(), out.data(), z.next_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);  // also checks the CRC-32 and the length
  // Leftover input would mean that bytes follow the gzip trailer.
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return result;
}

// The fixed seed gives the same bytes on each run, and random bytes hardly compress, unlike the
// text of repeated letters.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(GzipLog, FixedHeaderAndRoundTrip) {
  // The same ten bytes are expected for every input, so nothing that varies, such as a time, may
  // enter the header.
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  const std::string text(100000, 'a');
  const Bytes inputs[] = {{}, Bytes(text.begin(), text.end()), random_bytes(300000, 1)};
  for (const auto& input : inputs) {
    const auto stream = gzip_log(input);
    ASSERT_TRUE(stream.has_value());
    // A gzip stream has at least its 10-byte header and an 8-byte trailer. The empty input below
    // adds 2 bytes of deflate data: 10 + 2 + 8 = 20.
    ASSERT_GE(stream->size(), 18u);
    EXPECT_EQ(Bytes(stream->begin(), stream->begin() + 10), header);
    EXPECT_EQ(gunzip(*stream), input);
  }
  EXPECT_EQ(gzip_log({})->size(), 20u);
}

TEST(SealLog, RecordLayoutAndFreshKeys) {
  const auto a = seal_log({}, kuvo::settings::seal_log_public_key, kuvo::settings::seal_log_label);
  const auto b = seal_log({}, kuvo::settings::seal_log_public_key, kuvo::settings::seal_log_label);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // The mark takes 8 bytes, the ephemeral point 65 (offsets 8 to 73) and the nonce 12 (73 to 85),
  // which leaves 36 for the rest of the record when the log is empty.
  EXPECT_EQ(a->size(), 121u);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 8), "KUVOLOG1");
  EXPECT_EQ((*a)[8], 0x04);  // an uncompressed point
  EXPECT_EQ(a->size(), b->size());
  // A fresh ephemeral key and nonce on every run.
  EXPECT_NE(Bytes(a->begin() + 8, a->begin() + 73), Bytes(b->begin() + 8, b->begin() + 73));
  EXPECT_NE(Bytes(a->begin() + 73, a->begin() + 85), Bytes(b->begin() + 73, b->begin() + 85));
}

// The key passes two stages with a message each: the text must be hex, then the bytes must be a
// point on the curve. Dropping one digit leaves an odd count and fails the first stage; 128 digits
// are sound hex but only 64 bytes, so they fail the second.
TEST(SealLog, ServerKeyFaults) {
  const std::string good(kuvo::settings::seal_log_public_key);
  std::string upper = good;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string key;
    std::string error;  // empty: seals
  };
  const Case cases[] = {
      {good, ""},
      {" \t" + upper + "\n", ""},  // white space trimmed, either case
      {good.substr(1), "ключ сервера — не hex"},
      {good.substr(0, 128) + "zz", "ключ сервера — не hex"},
      {"", "ключ сервера — не точка P-256"},
      {"04" + std::string(128, '0'), "ключ сервера — не точка P-256"},  // not on the curve
      {good.substr(0, 128), "ключ сервера — не точка P-256"},           // 64 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto record = seal_log({}, c.key, kuvo::settings::seal_log_label);
    if (c.error.empty()) {
      EXPECT_TRUE(record.has_value()) << record.error();
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), c.error);
    }
  }
}

// The mode over descriptors: what the program does with a bad built-in key.
TEST(SealLogMode, BadKeyWritesOneLineAndNothingElse) {
  struct Case {
    std::string key;
    std::string err;
  };
  const Case cases[] = {
      {"abc", "журнал не запечатан: ключ сервера — не hex\n"},
      {"04" + std::string(128, '1'), "журнал не запечатан: ключ сервера — не точка P-256\n"},
  };
  for (const auto& c : cases) {
    FILE* in = ::tmpfile();
    FILE* out = ::tmpfile();
    FILE* err = ::tmpfile();
    // Writing leaves the file offset at 3, so without the seek that follows a read would start at
    // the end and find no log.
    ASSERT_EQ(::write(::fileno(in), "log", 3), 3);
    ::lseek(::fileno(in), 0, SEEK_SET);
    EXPECT_EQ(
        seal_log_mode(c.key, kuvo::settings::seal_log_label, ::fileno(in), ::fileno(out), ::fileno(err)), 1);
    char buffer[512];
    const ssize_t n = ::pread(::fileno(err), buffer, sizeof buffer, 0);
    // A failed pread gives -1, which must not turn into a huge string length.
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), c.err);
    // Zero bytes read means that the output stayed empty, with no partial record in it.
    EXPECT_EQ(::pread(::fileno(out), buffer, sizeof buffer, 0), 0);
    ::fclose(in);
    ::fclose(out);
    ::fclose(err);
  }
}

}  // namespace
}  // namespace kuvoengine
