#pragma once
// A client TLS session for the transport's tests (client_session.h), failing the test
// when it cannot be made.
#include <gtest/gtest.h>

#include "kuvo-quic/tests/client_session.h"

namespace kuvo_quic_test {

// Random 8-byte ids from `seed`; fails the test and gives no session when TLS cannot
// be set up.
inline TestSession open_test_session(const std::string& trusted_pem, const std::string& server_name,
                                     const kuvo_quic::TransportSettings& settings, std::uint64_t seed) {
  auto made = open_client_session(trusted_pem, server_name, settings, seed);
  if (!made) {
    ADD_FAILURE() << made.error();
    return {};
  }
  return std::move(*made);
}

}  // namespace kuvo_quic_test
