/*
 * Checks what assemble_instance builds from a default configuration, an uplink and a resolv.conf
 * written for the test, and how it fails on a bad route. The socket protector is state shared by
 * the whole process, so the tests clear it before they start and look at it after each assembly.
 */
#include "kuvo-engine/intake/assemble.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kuvo-common/socket_protector.h"
#include "tests/lib/temp_dir.h"

namespace kuvoengine {
namespace {

struct TempResolvConf {
  kuvo_test::TempDir dir{"kuvo-resolv"};
  // Must stay declared after dir, which its initializer reads.
  std::filesystem::path path = dir / "resolv.conf";
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before a test reads it.
  explicit TempResolvConf(std::string_view text) { std::ofstream(path) << text; }
};

TEST(AssembleInstance, ProtectorResolversAndParts) {
  TempResolvConf resolv("# comment\nnameserver 192.0.2.53\nnameserver [2001:db8::53]:5353\n");
  // Starts from an empty slot, so a protector found later was put there by assemble_instance.
  kuvo_common::install_socket_protector(std::nullopt);

  kuvo_core::config::Config doc;
  const auto instance = assemble_instance(doc, kuvo_tun::Uplink{"kuvo-no-such0", 7}, resolv.path);
  ASSERT_TRUE(instance.has_value()) << instance.error().text;
  EXPECT_TRUE(kuvo_common::socket_protector_installed());
  // The hook binds to the uplink's name, which does not exist here.
  EXPECT_EQ(kuvo_common::protect_socket(-1), false);
  const auto& resolvers = (*instance)->context->network_resolvers;
  ASSERT_EQ(resolvers.size(), 2u);
  // The line without a port gets 53; the bracketed one keeps its own 5353.
  EXPECT_EQ(resolvers[0].to_string(), "192.0.2.53:53");
  EXPECT_EQ(resolvers[1].to_string(), "[2001:db8::53]:5353");
  // A configuration with no outbounds still yields one direct outbound, and the final action
  // routes to its index 0.
  ASSERT_EQ((*instance)->outbounds.size(), 1u);
  EXPECT_EQ(kuvo_transport::outbound_kind((*instance)->outbounds[0]), kuvo_transport::OutboundKind::Direct);
  EXPECT_EQ((*instance)->router->final_action, (kuvo_net::RouteAction{kuvo_net::RouteAction::Route, 0}));
  EXPECT_FALSE((*instance)->process_lookup);
  EXPECT_NE((*instance)->context->process_lookup, nullptr);
  EXPECT_EQ((*instance)->totals->upload.load(), 0u);
  // The DNS side is part of the instance: flows resolve and map fake addresses through it.
  EXPECT_NE((*instance)->dns.resolver, nullptr);
  EXPECT_NE((*instance)->dns.fake_ips, nullptr);
  EXPECT_NE((*instance)->dns.blocked, nullptr);
  EXPECT_NE((*instance)->dns.fake_ips_changed, nullptr);

  // Without an uplink the slot is emptied.
  ASSERT_TRUE(assemble_instance(doc, std::nullopt, resolv.path).has_value());
  EXPECT_FALSE(kuvo_common::socket_protector_installed());
}

TEST(AssembleInstance, BuildFailureIsCreateAndTheProtectorStays) {
  TempResolvConf resolv("");
  kuvo_common::install_socket_protector(std::nullopt);
  kuvo_core::config::Config doc;
  // No outbound carries this tag, so the build fails on the final route.
  doc.route.final = "gone";
  const auto failed = assemble_instance(doc, kuvo_tun::Uplink{"eth9", 3}, resolv.path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (IntakeError{IntakeErrorKind::Create, "конфиг: итоговый аутбаунд «gone» не найден"}));
  // The protector goes in before the step that fails and is not taken back.
  EXPECT_TRUE(kuvo_common::socket_protector_installed());
  // Emptied again so that later tests in this process do not inherit the eth9 protector.
  kuvo_common::install_socket_protector(std::nullopt);
}

}  // namespace
}  // namespace kuvoengine
