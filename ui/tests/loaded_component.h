#pragma once
// A component on the bench, or a test failure that says why it did not load.
#include <gtest/gtest.h>

#include "ui/tests/ui_harness.h"

namespace kuvo_ui_bench {

inline std::unique_ptr<UiHarness> loaded_component(const QString& qml) {
  auto harness = UiHarness::component(qml);
  if (!harness) ADD_FAILURE() << harness.error();
  return harness ? std::move(*harness) : nullptr;
}

}  // namespace kuvo_ui_bench
