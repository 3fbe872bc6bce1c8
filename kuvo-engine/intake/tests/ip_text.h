#pragma once
// Addresses written as text in the tests' tables; the text is known to be valid.
#include <string_view>

#include "kuvo-common/ip_addr.h"

namespace kuvoengine::testing_support {

inline kuvo_common::IpAddr ip(std::string_view text) { return *kuvo_common::IpAddr::parse(text); }

}  // namespace kuvoengine::testing_support
