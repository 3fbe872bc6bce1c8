/*
 * Runs one flush command through run_helper and turns the result into a debug line.
 */
#include "kuvo-tun/system/dnscache.h"

#include "kuvo-common/log.h"
#include "kuvo-tun/system/helper.h"

namespace kuvo_tun {

namespace {
constexpr kuvo_common::Logger kDnsCacheLog{"kuvo_tun::dnscache"};
}  // namespace

void flush_dns_cache(std::string_view program, const std::vector<std::string>& args) {
  const auto run = run_helper(program, args);
  if (!run) {
    kDnsCacheLog.debug("{} не запустился ({}) — кэш имён не сброшен", program, run.error().text());
  } else if (run->exit.success()) {
    kDnsCacheLog.debug("кэш имён сброшен ({})", program);
  } else {
    // A helper ended by a signal lands here too, because its code stays -1.
    kDnsCacheLog.debug("{} вернул {} — кэш имён не сброшен", program, describe_exit(run->exit));
  }
}

}  // namespace kuvo_tun
