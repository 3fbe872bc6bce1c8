/*
 * Picks a uniformly distributed index from 0 to count - 1; count must not be zero.
 */
#include "kuvo-common/runtime/select.h"

#include <random>

namespace kuvo_common::runtime::detail {

std::size_t random_branch(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace kuvo_common::runtime::detail
