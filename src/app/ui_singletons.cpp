/*
 * Keeps one process-wide pair of pointers, both null until install_ui_singletons copies a pair
 * over them.
 */
#include "src/app/ui_singletons.h"

namespace kuvo_client {
namespace {

UiSingletons& slot() {
  static UiSingletons installed;
  return installed;
}

}  // namespace

void install_ui_singletons(UiSingletons singletons) { slot() = singletons; }
const UiSingletons& ui_singletons() { return slot(); }

}  // namespace kuvo_client
