// Seals and opens cdn records from the command line, for the cross-check against an
// independent implementation. Binary arguments and results are lower-case hex; "-"
// stands for an absent value.
//
//   cdn_record_tool x25519 PRIVATE PUBLIC
//   cdn_record_tool seal aes|chacha SESSION_ID IKM SUFFIX DIRECTION FLAGS SEQUENCE KEY PLAINTEXT
//   cdn_record_tool open aes|chacha SESSION_ID IKM0 IKM1 PEER_DIRECTION RECORD
// `open` prints "FLAGS SEQUENCE KEY PLAINTEXT", or the error text and exits 1.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-transport/cdn/record.h"
#include "kuvo-transport/cdn/record_keys.h"

namespace {

using namespace kuvo_transport::cdn;

// Both "-" and an empty text give no bytes. Digits are read in pairs, and text that does not start
// as a number makes stoul throw.
std::vector<std::uint8_t> unhex(std::string_view text) {
  if (text == "-") return {};
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// High half first: 0xa5 gives "a5". Empty input gives "-", which keeps the number of fields in a
// printed line constant and which unhex() turns back into no bytes.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out.empty() ? "-" : out;
}

// A wrong length ends the process with status 2, so callers need no check of their own. "-" counts
// as zero bytes and is refused too.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  const auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  if (bytes.size() != N) {
    std::fprintf(stderr, "want %zu bytes\n", N);
    std::exit(2);
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Every name but "chacha" selects AES-256-GCM.
CdnCipher cipher_of(std::string_view name) {
  return name == "chacha" ? CdnCipher::ChaCha20Poly1305 : CdnCipher::Aes256Gcm;
}

// The length is passed with the text, so the detail need not end in a zero byte. It goes to stdout
// like a result; status 1 tells the two apart.
int fail(const kuvo_common::EngineError& error) {
  std::printf("%.*s\n", static_cast<int>(error.detail().size()), error.detail().data());
  return 1;
}

// Picks the command by its name and the exact argument count, the name included: `seal` has nine
// arguments, so ten. A wrong count falls through to the usage line. Returns 0 for a result, 1 for
// a failed operation and 2 for wrong usage.
int run(const std::vector<std::string_view>& args) {
  if (args.size() == 3 && args[0] == "x25519") {
    const auto shared = x25519_shared(fixed<32>(args[1]), fixed<32>(args[2]));
    if (!shared) return fail(shared.error());
    std::printf("%s\n", hex(*shared).c_str());
    return 0;
  }
  if (args.size() == 10 && args[0] == "seal") {
    const SessionId id = fixed<16>(args[2]);
    // SUFFIX selects the epoch's keys: `open` derives epoch 0 with "" and epoch 1 with "2", so a
    // record sealed for epoch 1 needs "2" here.
    const auto keys = derive_cdn_keys(unhex(args[3]), id, cipher_of(args[1]), args[4] == "-" ? "" : args[4]);
    if (!keys) return fail(keys.error());
    const auto direction = static_cast<std::uint8_t>(std::stoul(std::string(args[5])));
    std::optional<X25519Key> key;
    // With "-" the optional stays empty, so the record is sealed without a key.
    if (args[8] != "-") key = fixed<32>(args[8]);
    const auto sealed = seal_cdn_record(keys->for_direction(direction), direction,
                                        static_cast<std::uint8_t>(std::stoul(std::string(args[6]))),
                                        std::stoull(std::string(args[7])), key, unhex(args[9]), id);
    if (!sealed) return fail(sealed.error());
    std::printf("%s\n", hex(*sealed).c_str());
    return 0;
  }
  if (args.size() == 7 && args[0] == "open") {
    const SessionId id = fixed<16>(args[2]);
    const CdnCipher cipher = cipher_of(args[1]);
    const auto epoch0 = derive_cdn_keys(unhex(args[3]), id, cipher, "");
    if (!epoch0) return fail(epoch0.error());
    std::optional<EpochKeys> epoch1;
    // Without IKM1 only the epoch 0 keys are there to open with.
    if (args[4] != "-") {
      auto keys = derive_cdn_keys(unhex(args[4]), id, cipher, "2");
      if (!keys) return fail(keys.error());
      epoch1 = std::move(*keys);
    }
    // Holds a pointer into the local `epoch1`, or null, so `epoch1` must stay in place until the
    // record is opened.
    const OpeningKeys keys{cipher, *epoch0, epoch1 ? &*epoch1 : nullptr,
                           static_cast<std::uint8_t>(std::stoul(std::string(args[5]))), id};
    const auto opened = open_cdn_record(unhex(args[6]), keys);
    if (!opened) return fail(opened.error());
    // The strings made by hex() live until printf returns, which keeps their c_str() valid.
    std::printf("%u %llu %s %s\n", opened->flags, static_cast<unsigned long long>(opened->sequence),
                opened->key ? hex(*opened->key).c_str() : "-", hex(opened->plaintext()).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: see the source\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Views into argv, which lasts as long as the program; the program's own name is left out.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return run(args);
}
