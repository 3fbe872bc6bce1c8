#pragma once
#include "kuvo-transport/naive/until_ready.h"

namespace kuvo_transport::naive::testing {
using naive::until_ready;
}  // namespace kuvo_transport::naive::testing
