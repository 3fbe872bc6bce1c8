/*
 * Answers the survey mode with one fixed JSON line, a null culprit, an error text and an empty
 * group, and returns 0.
 */
#include <nlohmann/json.hpp>

#include "kuvo-engine/modes.h"
#include "kuvo-engine/status.h"

namespace kuvoengine {

std::string survey_line() {
  nlohmann::ordered_json line;
  line["culprit"] = nullptr;
  line["error"] = "WFP есть только в Windows";
  line["group"] = nlohmann::ordered_json::array();
  return line.dump();
}

int survey_mode() {
  stdout_writer().write_line(survey_line());
  return 0;
}

}  // namespace kuvoengine
