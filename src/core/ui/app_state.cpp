/*
 * Keeps the values the interface shows and announces their changes through Qt signals. The setters
 * go through assign, which stores and signals only a value that differs. Four further values are
 * not stored but computed by derived() from the dialog flags, the connection state and the days
 * left. A setter of one of those inputs takes a snapshot first and calls notify_derived after a
 * change, so that dependent signals go out too. A setter that skipped this would leave the
 * interface showing an old derived value.
 */
#include "src/core/ui/app_state.h"

namespace kuvo_client {

namespace {

// A tunnel being taken down or moved to another server still counts as active.
const QStringList kConnectedStates = {"connected", "disconnecting", "switching"};

// Stores a changed value and announces it; an equal value changes nothing.
template <typename T, typename Signal>
bool assign(AppState* state, T& member, const T& value, Signal changed) {
  if (member == value) return false;
  // Stored before the signal, so a handler that reads the value back gets the new one.
  member = value;
  emit(state->*changed)();
  // Tells the caller that derived values may have changed as well.
  return true;
}

}  // namespace

// The four row models are made once with this state as their parent, so Qt deletes them along with
// it.
AppState::AppState(QObject* parent)
    : QObject(parent),
      server_rows_(new RowListModel(server_roles(), this)),
      app_rules_(new RowListModel(app_rule_roles(), this)),
      site_rules_(new RowListModel(site_rule_roles(), this)),
      app_suggestions_(new RowListModel(app_suggestion_roles(), this)) {}

// These getters compute afresh at each call, so they are right even before their own change signal
// has gone out.
bool AppState::modal_open() const { return derived().modal_open; }
bool AppState::tunnel_active() const { return derived().tunnel_active; }
bool AppState::show_buy_subscription() const { return derived().show_buy_subscription; }
bool AppState::subscription_expired() const { return derived().subscription_expired; }

// Depends on stored fields alone. A new dialog flag has to be added to modal_open here, and its
// setter needs the snapshot and notify_derived.
AppState::Derived AppState::derived() const {
  // Only exactly 0 days counts as expired; a negative count does not. With 0 days and
  // "disconnected" both subscription values are true, while with 0 days and "connected" only
  // subscription_expired is.
  return {
      .modal_open = save_number_open_ || trial_used_open_ || billing_confirm_open_ || exit_confirm_open_ ||
                    delete_rule_open_ || support_open_ || delete_account_open_ || language_picker_open_ ||
                    update_dialog_open_,
      .tunnel_active = kConnectedStates.contains(connection_state_),
      .show_buy_subscription = days_left_ == 0 && connection_state_ == "disconnected",
      .subscription_expired = days_left_ == 0,
  };
}

// Must run after the new value is stored, with a snapshot from before it. Values that came out the
// same stay silent.
void AppState::notify_derived(const Derived& before) {
  const Derived after = derived();
  if (after.modal_open != before.modal_open) emit modal_openChanged();
  if (after.tunnel_active != before.tunnel_active) emit tunnel_activeChanged();
  if (after.show_buy_subscription != before.show_buy_subscription) emit show_buy_subscriptionChanged();
  if (after.subscription_expired != before.subscription_expired) emit subscription_expiredChanged();
}

void AppState::write_screen(const QString& value) { assign(this, screen_, value, &AppState::screenChanged); }

void AppState::write_current_tab(const QString& value) {
  assign(this, current_tab_, value, &AppState::current_tabChanged);
}

void AppState::write_in_workspace(bool value) {
  assign(this, in_workspace_, value, &AppState::in_workspaceChanged);
}

void AppState::write_dashboard_pending(bool value) {
  assign(this, dashboard_pending_, value, &AppState::dashboard_pendingChanged);
}

// Compared exactly, without a tolerance, so the smallest difference in scale is announced.
void AppState::write_ui_scale(float value) { assign(this, ui_scale_, value, &AppState::ui_scaleChanged); }

// From "connected" to "switching" only the state itself is announced. From "disconnected" to
// "connected" with 0 days left, tunnel_active and show_buy_subscription follow.
void AppState::write_connection_state(const QString& value) {
  // Has to come before assign, which overwrites the field the snapshot is computed from.
  const Derived before = derived();
  if (assign(this, connection_state_, value, &AppState::connection_stateChanged)) notify_derived(before);
}

// From 3 to 2 days only days_left is announced. From 1 to 0 while disconnected,
// subscription_expired and show_buy_subscription turn true as well; while connected, only the
// former does.
void AppState::write_days_left(int value) {
  const Derived before = derived();
  if (assign(this, days_left_, value, &AppState::days_leftChanged)) notify_derived(before);
}

// Not tied to days_left: a new day count leaves this text as it was until it is written too.
void AppState::write_subscription_text(const QString& value) {
  assign(this, subscription_text_, value, &AppState::subscription_textChanged);
}

void AppState::write_country_selected(bool value) {
  assign(this, country_selected_, value, &AppState::country_selectedChanged);
}

// Relies on the equality of ServerItem: a difference it does not see is neither stored nor
// announced.
void AppState::write_selected_server(const ServerItem& value) {
  assign(this, selected_server_, value, &AppState::selected_serverChanged);
}

// Separate from the selected item. When both are written in turn, a handler of the first signal
// still sees the old value of the other.
void AppState::write_selected_server_id(int value) {
  assign(this, selected_server_id_, value, &AppState::selected_server_idChanged);
}

void AppState::write_youtube_server_index(int value) {
  assign(this, youtube_server_index_, value, &AppState::youtube_server_indexChanged);
}

void AppState::write_server_notice_text(const QString& value) {
  assign(this, server_notice_text_, value, &AppState::server_notice_textChanged);
}

void AppState::write_pinging(bool value) { assign(this, pinging_, value, &AppState::pingingChanged); }

// This flag, registering and signup_busy are independent; setting or clearing one leaves the
// others alone.
void AppState::write_request_busy(bool value) {
  assign(this, request_busy_, value, &AppState::request_busyChanged);
}

void AppState::write_registering(bool value) {
  assign(this, registering_, value, &AppState::registeringChanged);
}

void AppState::write_signup_busy(bool value) {
  assign(this, signup_busy_, value, &AppState::signup_busyChanged);
}

void AppState::write_invite_optional(bool value) {
  assign(this, invite_optional_, value, &AppState::invite_optionalChanged);
}

void AppState::write_billing_country(const QString& value) {
  assign(this, billing_country_, value, &AppState::billing_countryChanged);
}

// Lists compare element by element, so the same countries in another order count as a change.
void AppState::write_billing_country_order(const QStringList& value) {
  assign(this, billing_country_order_, value, &AppState::billing_country_orderChanged);
}

void AppState::write_account_number(const QString& value) {
  assign(this, account_number_, value, &AppState::account_numberChanged);
}

void AppState::write_new_account_number(const QString& value) {
  assign(this, new_account_number_, value, &AppState::new_account_numberChanged);
}

// Nothing here clears the flag after a while; it stays true until false is written.
void AppState::write_number_copied(bool value) {
  assign(this, number_copied_, value, &AppState::number_copiedChanged);
}

void AppState::write_delete_account_busy(bool value) {
  assign(this, delete_account_busy_, value, &AppState::delete_account_busyChanged);
}

void AppState::write_subscription_corp_managed(bool value) {
  assign(this, subscription_corp_managed_, value, &AppState::subscription_corp_managedChanged);
}

void AppState::write_subscription_status_text(const QString& value) {
  assign(this, subscription_status_text_, value, &AppState::subscription_status_textChanged);
}

void AppState::write_subscription_date_text(const QString& value) {
  assign(this, subscription_date_text_, value, &AppState::subscription_date_textChanged);
}

void AppState::write_trial_gift_title_text(const QString& value) {
  assign(this, trial_gift_title_text_, value, &AppState::trial_gift_title_textChanged);
}

void AppState::write_trial_gift_body_text(const QString& value) {
  assign(this, trial_gift_body_text_, value, &AppState::trial_gift_body_textChanged);
}

// The text is stored as given, with no check that it names a known mode.
void AppState::write_routing_mode(const QString& value) {
  assign(this, routing_mode_, value, &AppState::routing_modeChanged);
}

void AppState::write_routing_tab(const QString& value) {
  assign(this, routing_tab_, value, &AppState::routing_tabChanged);
}

void AppState::write_routing_input(const QString& value) {
  assign(this, routing_input_, value, &AppState::routing_inputChanged);
}

void AppState::write_all_ru_enabled(bool value) {
  assign(this, all_ru_enabled_, value, &AppState::all_ru_enabledChanged);
}

// A stored value, not worked out from routing_input, so whoever changes the input has to write
// this as well.
void AppState::write_can_add_rule(bool value) {
  assign(this, can_add_rule_, value, &AppState::can_add_ruleChanged);
}

// Likewise not counted from the rule models: adding a row there does not change this text.
void AppState::write_routing_rule_count_text(const QString& value) {
  assign(this, routing_rule_count_text_, value, &AppState::routing_rule_count_textChanged);
}

void AppState::write_apps_scanning(bool value) {
  assign(this, apps_scanning_, value, &AppState::apps_scanningChanged);
}

void AppState::write_site_country_text(const QString& value) {
  assign(this, site_country_text_, value, &AppState::site_country_textChanged);
}

// Kept apart from the country text; writing one does not touch the other.
void AppState::write_site_country_known(bool value) {
  assign(this, site_country_known_, value, &AppState::site_country_knownChanged);
}

// Does not open the dialog. Written before delete_rule_open, it is already right when handlers of
// that signal read it.
void AppState::write_delete_rule_is_app(bool value) {
  assign(this, delete_rule_is_app_, value, &AppState::delete_rule_is_appChanged);
}

// With no other dialog open, modal_open goes from false to true and is announced. If one is open
// already, it stays true and only this flag's signal goes out.
void AppState::write_save_number_open(bool value) {
  const Derived before = derived();
  if (assign(this, save_number_open_, value, &AppState::save_number_openChanged)) notify_derived(before);
}

void AppState::write_trial_used_open(bool value) {
  const Derived before = derived();
  if (assign(this, trial_used_open_, value, &AppState::trial_used_openChanged)) notify_derived(before);
}

void AppState::write_billing_confirm_open(bool value) {
  const Derived before = derived();
  if (assign(this, billing_confirm_open_, value, &AppState::billing_confirm_openChanged))
    notify_derived(before);
}

// Closing this dialog while another is open keeps modal_open true, so whatever depends on it sees
// no flicker.
void AppState::write_exit_confirm_open(bool value) {
  const Derived before = derived();
  if (assign(this, exit_confirm_open_, value, &AppState::exit_confirm_openChanged)) notify_derived(before);
}

void AppState::write_delete_rule_open(bool value) {
  const Derived before = derived();
  if (assign(this, delete_rule_open_, value, &AppState::delete_rule_openChanged)) notify_derived(before);
}

void AppState::write_support_open(bool value) {
  const Derived before = derived();
  if (assign(this, support_open_, value, &AppState::support_openChanged)) notify_derived(before);
}

void AppState::write_delete_account_open(bool value) {
  const Derived before = derived();
  if (assign(this, delete_account_open_, value, &AppState::delete_account_openChanged))
    notify_derived(before);
}

void AppState::write_language_picker_open(bool value) {
  const Derived before = derived();
  if (assign(this, language_picker_open_, value, &AppState::language_picker_openChanged))
    notify_derived(before);
}

// The last of the nine flags behind modal_open; the setters below need no snapshot.
void AppState::write_update_dialog_open(bool value) {
  const Derived before = derived();
  if (assign(this, update_dialog_open_, value, &AppState::update_dialog_openChanged)) notify_derived(before);
}

// Writing the same text again sends no signal, so a repeated message is not noticed through this
// value alone.
void AppState::write_toast_text(const QString& value) {
  assign(this, toast_text_, value, &AppState::toast_textChanged);
}

void AppState::write_toast_is_error(bool value) {
  assign(this, toast_is_error_, value, &AppState::toast_is_errorChanged);
}

// Text and error flag do not make the toast visible; this does. Writing true while it is already
// showing announces nothing.
void AppState::write_toast_visible(bool value) {
  assign(this, toast_visible_, value, &AppState::toast_visibleChanged);
}

void AppState::write_language_choices(const QList<int>& value) {
  assign(this, language_choices_, value, &AppState::language_choicesChanged);
}

// Does not open the update dialog and has no part in modal_open; update_dialog_open is written
// separately.
void AppState::write_update_available(bool value) {
  assign(this, update_available_, value, &AppState::update_availableChanged);
}

void AppState::write_update_version(const QString& value) {
  assign(this, update_version_, value, &AppState::update_versionChanged);
}

}  // namespace kuvo_client
