#pragma once
// Lists of texts as JSON arrays of strings, in their order: the one way the generator
// writes every name list into the document.
#include <nlohmann/json.hpp>
#include <ranges>
#include <string>
#include <string_view>

namespace kuvocore::generator {

template <std::ranges::input_range Texts>
requires std::convertible_to<std::ranges::range_reference_t<Texts>, std::string_view> nlohmann::json
json_string_array(const Texts& texts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& text : texts) array.push_back(std::string(std::string_view(text)));
  return array;
}

}  // namespace kuvocore::generator
