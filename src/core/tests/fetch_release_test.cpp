/*
 * Runs the update check against a scripted transport instead of a network. A Rig joins an
 * ApiClient with two origins to one FakeTransport; a test queues the answers for each host, calls
 * fetch_release and then looks at the result and at the requests made. The cases follow a manifest
 * from its signature check to the release, through the fallback origin and through failures. The
 * last test covers the file that keeps a release on disk.
 */
#include <gtest/gtest.h>

#include "src/core/api/api_client.h"
#include "src/core/tests/fake_transport.h"
#include "src/core/tests/temp_folder.h"
#include "src/core/update/fetch_release.h"
#include "src/core/update/release_file.h"
#include "src/update/tests/dev_signer.h"
#include "src/update/update_texts.h"

namespace kuvo_client {
namespace {

using kuvo_update::InstallKind;
using kuvo_update::Release;
using kuvo_update::testing::sign_with_dev_key;
using testing::FakeTransport;
using testing::ok;
using testing::refused;

constexpr std::string_view kPrimary = "api.primary.example";
constexpr std::string_view kFallback = "api.fallback.example";
// The package path is relative and the hash is keyed by the bare file name, so a test sees both
// the join with the origin and the lookup by name.
const std::string kManifest =
    R"({"version":"2.84.0","linux":{"deb":"/downloads/kuvo.deb"},"sha256":{"kuvo.deb":")" +
    std::string(64, 'b') + "\"}}";

// Member order matters: state reads the folder's path and the clock, and api uses state and
// transport, so those are built first and destroyed last. The lambdas capture this, so a Rig must
// stay where it was built. Both origins share one transport, which keeps their requests in one
// list.
struct Rig {
  testing::TempFolder folder;
  ManualClock clock;
  OriginState state{[this] { return folder.path() / "backend.json"; }, clock};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ApiClient api{ApiOrigins{{std::string(kPrimary), "127.0.0.2"}, {std::string(kFallback), "127.0.0.3"}},
                state, [this](std::shared_ptr<ResolverCache>) { return transport; }, [](std::string_view) {}};

  // The host answers the manifest, then its signature.
  void serve(std::string_view host, std::string manifest, std::string signature) {
    // Answers are used up in request order, so the manifest must be queued before its signature.
    transport->answer(std::string(host), {ok(std::move(manifest)), ok(std::move(signature), 200)});
  }
  // Leaves the key at its default, which accepts what sign_with_dev_key produces.
  FetchResult fetch() { return fetch_release(api, InstallKind::Deb); }
};

TEST(FetchReleaseTest, SignedManifestGivesTheReleaseWithItsDocuments) {
  Rig rig;
  rig.serve(kPrimary, kManifest, sign_with_dev_key(kManifest));
  const auto result = rig.fetch();
  ASSERT_TRUE(result && *result) << (result ? "" : result.error());
  // The origin that served the manifest is put before the relative path.
  EXPECT_EQ((*result)->release,
            (Release{"2.84.0", "https://api.primary.example/downloads/kuvo.deb", std::string(64, 'b')}));
  // The text comes back byte for byte; a signature would not match a reformatted copy.
  EXPECT_EQ((*result)->manifest, kManifest);
  const auto requests = rig.transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://api.primary.example/downloads/latest.json");
  EXPECT_EQ(requests[1].url, "https://api.primary.example/downloads/latest.json.sig");
}

TEST(FetchReleaseTest, AnOriginWhoseSignatureFailsIsPassedOver) {
  const struct {
    const char* name;
    std::string signature;
  } cases[] = {
      {"unsigned", "not found"},
      {"other bytes", sign_with_dev_key(kManifest + " ")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Both origins get the same bad signature, so neither can rescue the fetch and the signature
    // error is what remains.
    rig.serve(kPrimary, kManifest, c.signature);
    rig.serve(kFallback, kManifest, c.signature);
    const auto result = rig.fetch();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), kuvo_update::texts::kBadSignature) << c.name;
  }
  Rig rig;  // a bad primary, a good fallback: the fallback's release
  rig.serve(kPrimary, kManifest, "x");
  rig.serve(kFallback, kManifest, sign_with_dev_key(kManifest));
  const auto rescued = rig.fetch();
  ASSERT_TRUE(rescued && *rescued);
  EXPECT_EQ((*rescued)->release.url, "https://api.fallback.example/downloads/kuvo.deb");
}

TEST(FetchReleaseTest, WrongKeyAndOtherFailures) {
  Rig rig;
  rig.serve(kPrimary, kManifest, sign_with_dev_key(kManifest));
  // The signature is good for the default key; passing another key alone has to make the fetch
  // fail.
  EXPECT_FALSE(fetch_release(rig.api, InstallKind::Deb, std::string(64, '1')));

  Rig down;  // both refused: the last error
  down.transport->answer(std::string(kPrimary), {refused()});
  down.transport->answer(std::string(kFallback), {refused()});
  const auto failed = down.fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to connect: Connection refused");

  Rig not_json;  // never asks for a signature of a body that is no JSON
  not_json.transport->answer(std::string(kPrimary), {ok("<html>")});
  not_json.transport->answer(std::string(kFallback), {ok("<html>")});
  EXPECT_FALSE(not_json.fetch());
  // One manifest request per origin and no .sig request.
  EXPECT_EQ(not_json.transport->requests().size(), 2u);

  Rig same;  // the client's own version: nothing newer
  // Has no package and no hash, yet it is still a good answer, because the version is not newer.
  const std::string own = R"({"version":"2.83.0"})";
  same.serve(kPrimary, own, sign_with_dev_key(own));
  const auto nothing = same.fetch();
  // The outer value says that the fetch worked, the inner one whether there is a release to offer.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(ReleaseFileTest, PrettyInOrderAndReadBack) {
  testing::TempFolder folder;
  const auto path = folder.path() / "update.json";
  const Release release{"2.84.0", "https://h/x.deb", std::string(64, 'c')};
  ASSERT_TRUE(write_release_file(path, release));
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"version\": \"2.84.0\",\n  \"url\": \"https://h/x.deb\",\n  \"sha256\": \"" +
                std::string(64, 'c') + "\"\n}");
  EXPECT_EQ(read_release_file(path), release);
  // A missing hash is written as null; the key is not dropped.
  EXPECT_EQ(release_json(Release{"3", "u", std::nullopt}),
            "{\n  \"version\": \"3\",\n  \"url\": \"u\",\n  \"sha256\": null\n}");
  // A damaged file reads as no release, the same type of answer a caller already has to handle.
  testing::write_file(path, "{broken");
  EXPECT_EQ(read_release_file(path), std::nullopt);
}

}  // namespace
}  // namespace kuvo_client
