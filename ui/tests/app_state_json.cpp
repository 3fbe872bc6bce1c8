/*
 * Writes a JSON object's values into an AppState by property name. A table maps each name to a
 * type-erased setter, which checks the JSON kind against the parameter type of the AppState writer
 * and then calls it. A setter reports a mismatch as a bare phrase for the expected kind, and
 * apply_app_state_json() puts the property name in front. Adding a property therefore takes one
 * more table row, with no type spelled out.
 */
#include "ui/tests/app_state_json.h"

#include <functional>
#include <map>
#include <type_traits>

namespace kuvo_ui_bench {
namespace {

using kuvo_client::AppState;
using Setter = std::function<std::expected<void, std::string>(AppState&, const nlohmann::json&)>;

// Arg is deduced from the writer's signature, and the branch is picked at compile time. Stripping
// const and reference makes a writer that takes const QString& use the same branch as one that
// takes QString. A parameter type outside the first three falls into the number branch.
template <typename Arg>
Setter setter(void (AppState::*write)(Arg)) {
  return [write](AppState& state, const nlohmann::json& value) -> std::expected<void, std::string> {
    using T = std::remove_cvref_t<Arg>;
    if constexpr (std::is_same_v<T, QString>) {
      if (!value.is_string()) return std::unexpected(std::string("a string"));
      (state.*write)(QString::fromStdString(value.get<std::string>()));
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return std::unexpected(std::string("true or false"));
      (state.*write)(value.get<bool>());
    } else if constexpr (std::is_same_v<T, QStringList>) {
      if (!value.is_array()) return std::unexpected(std::string("a list of strings"));
      // The list is filled before the writer is called, so a bad entry such as the 2 in ["a", 2]
      // leaves the property as it was.
      QStringList list;
      for (const auto& entry : value) {
        if (!entry.is_string()) return std::unexpected(std::string("a list of strings"));
        list.append(QString::fromStdString(entry.get<std::string>()));
      }
      (state.*write)(list);
    } else {
      // JSON booleans are not numbers to nlohmann, so true is refused here. Integers and fractions
      // both pass, and the conversion to T does no range check: for an integer T, 3.7 is written
      // as 3.
      if (!value.is_number()) return std::unexpected(std::string("a number"));
      (state.*write)(value.get<T>());
    }
    return {};
  };
}

const std::map<std::string, Setter>& setters() {
  // Built once, on the first call, and shared by later lookups. The keys must match the JSON names
  // exactly, including case.
  static const std::map<std::string, Setter> table = {
      {"screen", setter(&AppState::write_screen)},
      {"current_tab", setter(&AppState::write_current_tab)},
      {"in_workspace", setter(&AppState::write_in_workspace)},
      {"dashboard_pending", setter(&AppState::write_dashboard_pending)},
      {"ui_scale", setter(&AppState::write_ui_scale)},
      {"connection_state", setter(&AppState::write_connection_state)},
      {"days_left", setter(&AppState::write_days_left)},
      {"subscription_text", setter(&AppState::write_subscription_text)},
      {"country_selected", setter(&AppState::write_country_selected)},
      {"selected_server_id", setter(&AppState::write_selected_server_id)},
      {"youtube_server_index", setter(&AppState::write_youtube_server_index)},
      {"server_notice_text", setter(&AppState::write_server_notice_text)},
      {"pinging", setter(&AppState::write_pinging)},
      {"request_busy", setter(&AppState::write_request_busy)},
      {"registering", setter(&AppState::write_registering)},
      {"signup_busy", setter(&AppState::write_signup_busy)},
      {"invite_optional", setter(&AppState::write_invite_optional)},
      {"billing_country", setter(&AppState::write_billing_country)},
      {"billing_country_order", setter(&AppState::write_billing_country_order)},
      {"account_number", setter(&AppState::write_account_number)},
      {"new_account_number", setter(&AppState::write_new_account_number)},
      {"number_copied", setter(&AppState::write_number_copied)},
      {"delete_account_busy", setter(&AppState::write_delete_account_busy)},
      {"subscription_corp_managed", setter(&AppState::write_subscription_corp_managed)},
      {"subscription_status_text", setter(&AppState::write_subscription_status_text)},
      {"subscription_date_text", setter(&AppState::write_subscription_date_text)},
      {"trial_gift_title_text", setter(&AppState::write_trial_gift_title_text)},
      {"trial_gift_body_text", setter(&AppState::write_trial_gift_body_text)},
      {"routing_mode", setter(&AppState::write_routing_mode)},
      {"routing_tab", setter(&AppState::write_routing_tab)},
      {"routing_input", setter(&AppState::write_routing_input)},
      {"all_ru_enabled", setter(&AppState::write_all_ru_enabled)},
      {"can_add_rule", setter(&AppState::write_can_add_rule)},
      {"routing_rule_count_text", setter(&AppState::write_routing_rule_count_text)},
      {"apps_scanning", setter(&AppState::write_apps_scanning)},
      {"site_country_text", setter(&AppState::write_site_country_text)},
      {"site_country_known", setter(&AppState::write_site_country_known)},
      {"delete_rule_is_app", setter(&AppState::write_delete_rule_is_app)},
      {"save_number_open", setter(&AppState::write_save_number_open)},
      {"trial_used_open", setter(&AppState::write_trial_used_open)},
      {"billing_confirm_open", setter(&AppState::write_billing_confirm_open)},
      {"exit_confirm_open", setter(&AppState::write_exit_confirm_open)},
      {"delete_rule_open", setter(&AppState::write_delete_rule_open)},
      {"support_open", setter(&AppState::write_support_open)},
      {"delete_account_open", setter(&AppState::write_delete_account_open)},
      {"language_picker_open", setter(&AppState::write_language_picker_open)},
      {"update_dialog_open", setter(&AppState::write_update_dialog_open)},
      {"toast_text", setter(&AppState::write_toast_text)},
      {"toast_is_error", setter(&AppState::write_toast_is_error)},
      {"toast_visible", setter(&AppState::write_toast_visible)},
      {"update_available", setter(&AppState::write_update_available)},
      {"update_version", setter(&AppState::write_update_version)},
  };
  return table;
}

}  // namespace

std::expected<void, std::string> apply_app_state_json(AppState& state, const nlohmann::json& values) {
  // An array or null is refused, while an empty object passes and changes nothing.
  if (!values.is_object()) return std::unexpected(std::string("AppState values: not a JSON object"));
  // A default nlohmann object iterates in sorted key order, not in the order of the text:
  // toast_text is written before toast_visible even if the JSON lists them the other way round.
  // Writers that affect each other must cope with that order.
  for (const auto& [name, value] : values.items()) {
    const auto found = setters().find(name);
    // The first failure ends the loop and nothing is rolled back, so properties earlier in the
    // order keep their new values.
    if (found == setters().end()) return std::unexpected("AppState values: no settable property " + name);
    // The setter's phrase completes the sentence: a string given to a numeric property named x
    // yields "AppState values: x takes a number".
    if (auto written = found->second(state, value); !written)
      return std::unexpected("AppState values: " + name + " takes " + written.error());
  }
  return {};
}

}  // namespace kuvo_ui_bench
