// QPACK and its Huffman code: RFC 7541's own vectors, the request as the node reads it
// (nghttp3 decodes our block), and nghttp3's blocks as we read them.
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include <string>
#include <vector>

#include "kuvo-transport/hysteria2/huffman.h"
#include "kuvo-transport/hysteria2/qpack.h"
#include "kuvo-transport/hysteria2/qpack_static_table.h"

namespace kuvo_transport::hysteria2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The loop header has no step because a space advances by one and a byte by two. Spaces may stand
// between bytes but not inside a pair.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Puts the two-byte section prefix before the field lines. Zero for both the insert count and the
// base means that the block depends on no dynamic table entries.
Bytes block(std::initializer_list<Bytes> lines) {
  Bytes out{0x00, 0x00};
  for (const Bytes& line : lines) out.insert(out.end(), line.begin(), line.end());
  return out;
}

// An accepted block comes back as the word "decoded", so a case that should have failed shows up
// as a plain text mismatch. Each refusal must also be of the Protocol kind.
std::string decode_error(const Bytes& bytes) {
  auto decoded = decode_header_block(bytes);
  if (decoded) return "decoded";
  EXPECT_EQ(decoded.error().kind(), kuvo_common::EngineErrorKind::Protocol);
  return std::string(decoded.error().detail());
}

// RFC 7541 Appendix C.4 and C.6: Huffman-coded strings of its example requests and
// responses.
TEST(Huffman, DecodesRfc7541Vectors) {
  const struct {
    std::string_view coded;
    std::string_view text;
  } cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"640e ff", "307"},
      {"9bd9 ab", "gzip"},
      {"94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 "
       "b106 "
       "3d50 07",
       "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = huffman_decode(hex(c.coded));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.text);
    // The encoder is held to the exact bytes as well: each symbol has one code and the padding is
    // fixed as ones, so there is a single right answer.
    EXPECT_EQ(text_bytes(huffman_encode(c.text)), hex(c.coded));
  }
}

// The RFC strings use only printable characters; this also covers the long codes of control and
// high bytes. The counter is an int because an 8-bit one could never reach 256 and end the loop.
TEST(Huffman, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  auto decoded = huffman_decode(text_bytes(huffman_encode(all)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

// The codes of "302" take 6 + 5 + 5 bits and fill two bytes exactly, so the added byte is all
// padding. Valid padding is shorter than a byte, even when it is all ones.
TEST(Huffman, RefusesBadPaddingAndEndOfString) {
  const struct {
    const char* what;
    Bytes coded;
  } cases[] = {
      // "302" is 6402; a whole byte of ones after it is 8 bits of padding.
      {"eight padding bits", {0x64, 0x02, 0xFF}},
      // "a" is 00011 (5 bits); padding 000 is not all ones.
      {"padding of zeros", {0x18}},
      // End-of-string (30 ones) inside the string.
      {"end-of-string", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(huffman_decode(c.coded));
  }
}

TEST(QpackIntegers, WritesAndReadsRfc7541Examples) {
  // C.1: 10 with a 5-bit prefix, 1337 with a 5-bit prefix, 42 with 8 bits.
  const struct {
    // A value below 2^prefix - 1 fits in the first byte. Otherwise the prefix is all ones and the
    // rest follows in groups of seven bits, lowest first: 1337 - 31 = 1306 = 26 + 10 * 128, giving
    // 1F, 9A, 0A. A value equal to the limit still needs a zero byte, as 127 shows.
    int prefix;
    std::uint64_t value;
    Bytes encoded;
  } cases[] = {
      {5, 10, {0x0A}},        {5, 1337, {0x1F, 0x9A, 0x0A}}, {8, 42, {0x2A}},
      {7, 127, {0x7F, 0x00}}, {7, 256, {0x7F, 0x81, 0x01}},  {6, 99, {0x3F, 0x24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    // The second argument gives the bits above the prefix, zero here so that the output is the
    // bare integer.
    write_prefixed_int(out, 0, c.prefix, c.value);
    EXPECT_EQ(out, c.encoded);
    auto read = read_prefixed_int(c.encoded, c.prefix);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, c.value);
    // The count includes the prefix byte; a reader moves on by this much to reach what follows.
    EXPECT_EQ(read->used, c.encoded.size());
  }
}

// An integer that ends early and one that is too long are told apart by the ninth continuation
// byte: eight that all ask for more are merely cut short, while a ninth that asks for more can't
// be rescued by further input.
TEST(QpackIntegers, RefusesShortAndOverlongIntegers) {
  const struct {
    Bytes bytes;
    QpackError error;
  } cases[] = {
      {{}, QpackError::EmptyInteger},
      {{0x7F}, QpackError::TruncatedInteger},
      {{0x7F, 0x80}, QpackError::TruncatedInteger},
      {{0x7F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, QpackError::TruncatedInteger},
      // The ninth continuation byte still asks for more: too long, whatever follows.
      {{0x7F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, QpackError::IntegerTooLong},
      {{0x7F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, QpackError::IntegerTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto read = read_prefixed_int(c.bytes, 7);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // Nine continuation bytes, the last one ending: accepted.
  auto nine = read_prefixed_int(Bytes{0x7F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 7);
  ASSERT_TRUE(nine);
  // The prefix byte and nine continuation bytes. Nine groups of seven bits make 63, so even the
  // largest such value plus 127 fits in 64 bits.
  EXPECT_EQ(nine->used, 10u);
}

// The order matters: the block is written field by field, and the byte-for-byte test below expects
// exactly this sequence.
HeaderList auth_request(std::string padding) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", "secret"},
          {"hysteria-cc-rx", "12500000"},
          {"hysteria-padding", std::move(padding)}};
}

TEST(QpackEncode, WritesTheAuthenticationRequestAsTheNodeExpects) {
  const std::string padding(256, 'a');
  // After the prefix, D4 and D7 are whole matches at static indexes 20 and 23 (POST and https). 50
  // refers to the name at index 0, :authority, and 08 is the length of its value.
  Bytes expected{0x00, 0x00, 0xD4, 0xD7, 0x50, 0x08};
  for (char c : std::string_view("hysteria")) expected.push_back(static_cast<std::uint8_t>(c));
  // 51 refers to the name at index 1, :path. 27 06 opens a literal name: the 3-bit length is full
  // at 7, and 7 + 6 = 13 is the length of "hysteria-auth". The later 27 07 and 27 09 give 14 and
  // 16 in the same way.
  for (std::uint8_t b : Bytes{0x51, 0x05, '/', 'a', 'u', 't', 'h', 0x27, 0x06}) expected.push_back(b);
  for (char c : std::string_view("hysteria-auth")) expected.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : Bytes{0x06, 's', 'e', 'c', 'r', 'e', 't', 0x27, 0x07}) expected.push_back(b);
  for (char c : std::string_view("hysteria-cc-rx")) expected.push_back(static_cast<std::uint8_t>(c));
  // The literal is split because a hex escape takes in all the hex digits after it; joined, the
  // length byte would swallow the "12500000".
  for (char c : std::string_view("\x08"
                                 "12500000"))
    expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), {0x27, 0x09});
  for (char c : std::string_view("hysteria-padding")) expected.push_back(static_cast<std::uint8_t>(c));
  // The value length 256 is 127 + 1 + 1 * 128. The top bit of the first byte is clear, so the
  // value is written as plain bytes without Huffman coding.
  expected.insert(expected.end(), {0x7F, 0x81, 0x01});
  expected.insert(expected.end(), padding.begin(), padding.end());
  EXPECT_EQ(encode_header_block(auth_request(padding)), expected);
}

// Lengths and indexes that just fill their prefix are the ones that need an extra byte: a 7-byte
// name gives 27 00, index 24 gives 5F 09 (15 + 9), and index 98 gives FF 23 (63 + 35).
TEST(QpackEncode, LengthBoundariesOfNamesAndValues) {
  const struct {
    HeaderField field;
    Bytes head;  // what comes before the literal bytes
  } cases[] = {
      {{"abcdefg", ""}, {0x27, 0x00}},                    // 7-byte literal name, empty value
      {{"x-a", std::string(127, 'v')}, {0x23}},           // value length 127 after the name
      {{":path", "/"}, {0xC1}},                           // whole match: indexed
      {{":status", "233"}, {0x5F, 0x09, 0x03}},           // name reference to 24
      {{"x-frame-options", "sameorigin"}, {0xFF, 0x23}},  // index 98
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name);
    Bytes encoded = encode_header_block({c.field});
    // Skips the two prefix bytes and compares only as many bytes as the case lists; the decoding
    // below covers the rest of the line.
    Bytes head(encoded.begin() + 2, encoded.begin() + 2 + static_cast<std::ptrdiff_t>(c.head.size()));
    EXPECT_EQ(head, c.head);
    auto decoded = decode_header_block(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, HeaderList{c.field});
  }
  Bytes long_value = encode_header_block({{"x-a", std::string(127, 'v')}});
  // Offset 6 is past the prefix (2 bytes), the name length (1) and "x-a" (3). The value length 127
  // fills its 7-bit prefix, so a zero byte has to follow.
  EXPECT_EQ(long_value[6], 0x7F);
  EXPECT_EQ(long_value[7], 0x00);
}

TEST(QpackDecode, ReadsStaticReferencesAndLiterals) {
  // D9 is static index 25. In the Huffman case the top bit of 82 marks the coding and the low bits
  // give 2 coded bytes. The block with 05 83 as its prefix is accepted because its one line refers
  // only to the static table.
  const struct {
    const char* what;
    Bytes block;
    HeaderList fields;
  } cases[] = {
      {"indexed 25", block({{0xD9}}), {{":status", "200"}}},
      {"name reference 24", block({{0x5F, 0x09, 0x03, '2', '3', '3'}}), {{":status", "233"}}},
      {"literal name folds case, value keeps it",
       block({{0x27, 0x05, 'H', 'y', 'S', 't', 'E', 'r', 'I', 'a', '-', 'U', 'd', 'P', 0x04, 'T', 'R', 'U',
               'E'}}),
       {{"hysteria-udp", "TRUE"}}},
      {"non-zero insert count and base", Bytes{0x05, 0x83, 0xD9}, {{":status", "200"}}},
      {"huffman value", block({{0x5F, 0x09, 0x82, 0x64, 0x02}}), {{":status", "302"}}},
      {"prefix only", Bytes{0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_header_block(c.block);
    // The error is read only when the assertion fails, which matters because a decoded result
    // holds none.
    ASSERT_TRUE(decoded) << decoded.error().detail();
    EXPECT_EQ(*decoded, c.fields);
  }
}

TEST(QpackDecode, RefusesWhatItCannotRead) {
  // In 99 and 41 the bit that selects the static table is clear. FF 24 is 63 + 36 and 5F 54 is 15
  // + 84, both 99, one past the last static index. 7F 82 7F is 127 + 2 + 127 * 128 = 16385, one
  // over the string limit, and is refused for its length although no bytes follow it.
  const struct {
    const char* what;
    Bytes block;
    std::string_view text;
  } cases[] = {
      {"empty", {}, "QPACK: пустое целое"},
      {"no delta base", {0x00}, "QPACK: пустое целое"},
      {"dynamic indexed", block({{0x99}}), "QPACK: ссылка на динамическую таблицу"},
      {"dynamic name reference", block({{0x41, 0x00}}), "QPACK: ссылка на динамическую таблицу"},
      {"index 99", block({{0xFF, 0x24}}), "QPACK: индекс за таблицей"},
      {"name reference 99", block({{0x5F, 0x54, 0x00}}), "QPACK: индекс за таблицей"},
      {"post-base", block({{0x10}}), "QPACK: неподдерживаемая запись"},
      {"no value", block({{0x51}}), "QPACK: пустая строка"},
      {"short value", block({{0x51, 0x05, '/'}}), "QPACK: оборванная строка"},
      {"cut integer", block({{0xFF}}), "QPACK: оборванное целое"},
      {"bad huffman", block({{0x51, 0x83, 0x64, 0x02, 0xFF}}), "QPACK: испорченный Хаффман"},
      {"not utf-8", block({{0x51, 0x02, 0xC3, 0x28}}), "QPACK: строка не UTF-8"},
      {"string too long", block({{0x51, 0x7F, 0x82, 0x7F}}), "QPACK: слишком длинная строка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_error(c.block), c.text);
  }
  // 16384 bytes is the longest literal; one more is refused before the bytes are looked at.
  Bytes longest = block({});
  // Writes the line by hand: a static name reference to index 1, then a plain value length, then
  // that many bytes. This shows that the limit itself is still accepted.
  write_prefixed_int(longest, 0x50, 4, 1);
  write_prefixed_int(longest, 0x00, 7, kMaxStringLiteral);
  longest.resize(longest.size() + kMaxStringLiteral, 'a');
  EXPECT_TRUE(decode_header_block(longest));
}

// The limit counts fields and not bytes: each D9 is a complete one-byte field, so the 65th byte is
// the 65th header.
TEST(QpackDecode, SixtyFourFieldsAtMost) {
  Bytes lines = block({});
  for (int i = 0; i < 64; ++i) lines.push_back(0xD9);
  EXPECT_TRUE(decode_header_block(lines));
  lines.push_back(0xD9);
  EXPECT_EQ(decode_error(lines), "QPACK: слишком много заголовков");
}

// A header that is absent and one with an empty value both give an empty result, so a caller can't
// tell them apart. Names are matched with case, which works for lower-case lookups because the
// decoder folds literal names.
TEST(QpackDecode, FindHeaderTakesTheFirstExactName) {
  const HeaderList fields{{"a", "1"}, {"b", ""}, {"a", "2"}};
  EXPECT_EQ(find_header(fields, "a"), "1");
  EXPECT_EQ(find_header(fields, "b"), "");
  EXPECT_EQ(find_header(fields, "A"), "");
  EXPECT_EQ(find_header(fields, "c"), "");
}

// nghttp3 as the node: it decodes our request, and we decode what it encodes.
class Nghttp3 : public ::testing::Test {
 protected:
  // Feeds the whole block to nghttp3 and collects the fields it emits, one per call at most. A
  // failure is recorded and the loop left by break, so the decoder and context are still freed.
  HeaderList nghttp3_decode(const Bytes& encoded) {
    nghttp3_qpack_decoder* decoder = nullptr;
    nghttp3_qpack_stream_context* context = nullptr;
    // Zero table capacity and zero blocked streams: a block that relied on dynamic entries would
    // be refused.
    EXPECT_EQ(nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()), 0);
    EXPECT_EQ(nghttp3_qpack_stream_context_new(&context, 0, nghttp3_mem_default()), 0);
    HeaderList out;
    const std::uint8_t* at = encoded.data();
    std::size_t left = encoded.size();
    for (;;) {
      nghttp3_qpack_nv nv{};
      std::uint8_t flags = 0;
      // The last argument says that no more input will come, since the block is given whole.
      const nghttp3_ssize used =
          nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags, at, left, 1);
      if (used < 0) {
        ADD_FAILURE() << "nghttp3 refused the block: " << used;
        break;
      }
      at += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
        const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
        out.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len)});
        // Each emitted name and value carries a reference that the caller must drop. The bytes are
        // copied out first, because the buffers may go away with it.
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      // Tested before the check for progress, because the final call may consume nothing.
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
      if (used == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
        ADD_FAILURE() << "nghttp3 made no progress";
        break;
      }
    }
    nghttp3_qpack_stream_context_del(context);
    nghttp3_qpack_decoder_del(decoder);
    return out;
  }

  // Returns the block as it would stand in a HEADERS frame, written by nghttp3 with a dynamic
  // table capacity of zero.
  Bytes nghttp3_encode(const HeaderList& fields) {
    nghttp3_qpack_encoder* encoder = nullptr;
    EXPECT_EQ(nghttp3_qpack_encoder_new(&encoder, 0, nghttp3_mem_default()), 0);
    std::vector<nghttp3_nv> nva;
    for (const HeaderField& f : fields) {
      nghttp3_nv nv{};
      // The entries point into the caller's strings, so fields must outlive the encode call. The
      // casts are there only because the C struct takes non-const pointers.
      nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data()));
      nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data()));
      nv.namelen = f.name.size();
      nv.valuelen = f.value.size();
      nva.push_back(nv);
    }
    // nghttp3 writes the section prefix, the field lines and the encoder stream to separate
    // buffers. They start out empty, and it allocates them with the allocator given to the
    // encoder, so the same one frees them.
    nghttp3_buf prefix, lines, stream;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&lines);
    nghttp3_buf_init(&stream);
    EXPECT_EQ(nghttp3_qpack_encoder_encode(encoder, &prefix, &lines, &stream, 0, nva.data(), nva.size()), 0);
    // The prefix has to come first, as the decoder reads it before any field line; the encoder can
    // only write it once the lines are known.
    Bytes out(prefix.pos, prefix.last);
    out.insert(out.end(), lines.pos, lines.last);
    EXPECT_EQ(stream.last - stream.pos, 0) << "capacity 0 writes no encoder stream";
    nghttp3_buf_free(&prefix, nghttp3_mem_default());
    nghttp3_buf_free(&lines, nghttp3_mem_default());
    nghttp3_buf_free(&stream, nghttp3_mem_default());
    nghttp3_qpack_encoder_del(encoder);
    return out;
  }
};

TEST_F(Nghttp3, DecodesOurRequestToOurList) {
  // The long padding also exercises a length of several bytes: 2047 - 127 = 1920 = 15 * 128,
  // written as 7F 80 0F.
  const HeaderList request = auth_request(std::string(2047, 'Z'));
  EXPECT_EQ(nghttp3_decode(encode_header_block(request)), request);
}

TEST_F(Nghttp3, WeDecodeItsBlocks) {
  // Mixes a static name with another value, literal names, and a value in mixed case that must
  // come back unchanged, unlike a name, which would be folded.
  const HeaderList reply{{":status", "233"},
                         {"hysteria-udp", "true"},
                         {"hysteria-cc-rx", "auto"},
                         {"content-type", "text/plain"},
                         {"x-long-name-that-huffman-shortens", "Value Kept"}};
  auto decoded = decode_header_block(nghttp3_encode(reply));
  ASSERT_TRUE(decoded) << decoded.error().detail();
  EXPECT_EQ(*decoded, reply);
}

// Every static entry, as nghttp3 refers to it, decodes to the same name and value: the
// two tables agree.
TEST_F(Nghttp3, StaticTablesAgree) {
  HeaderList all;
  for (const StaticEntry& entry : kQpackStaticTable)
    all.push_back({std::string(entry.name), std::string(entry.value)});
  // Goes in parts of 60 because the decoder refuses more than 64 fields in one block. The 99
  // entries make parts of 60 and 39, and the min keeps the last one inside the list.
  for (std::size_t from = 0; from < all.size(); from += 60) {
    HeaderList part(all.begin() + static_cast<std::ptrdiff_t>(from),
                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + 60)));
    Bytes theirs = nghttp3_encode(part);
    auto decoded = decode_header_block(theirs);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    EXPECT_EQ(*decoded, part);
  }
}

}  // namespace
}  // namespace kuvo_transport::hysteria2
