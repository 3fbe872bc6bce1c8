#pragma once
#include "kuvo-transport/h2/until_ready.h"

namespace kuvo_transport::naive::testing {
using kuvo_transport::until_ready;
}  // namespace kuvo_transport::naive::testing
