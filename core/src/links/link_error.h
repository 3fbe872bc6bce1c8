#pragma once
// The one failure of reading a share link: a text shown to the user as it is.
#include <string>

namespace kuvocore {

struct LinkError {
  std::string text;
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

}  // namespace kuvocore
