#pragma once
// A Qt application object for one test: the loop and the timers need one.
#include <QCoreApplication>

namespace kuvo_client::testing {

class TestApplication {
 public:
  TestApplication() : app_(argc_, argv_) {}
  QCoreApplication& get() { return app_; }

 private:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_;
};

}  // namespace kuvo_client::testing
