/*
 * Holds the state that the QML screens bind to and relays their requests back. State travels from
 * a write_ method into a private field and out through that property's NOTIFY signal, on which
 * bindings read the getter again. Requests travel the other way as signals without a result, so an
 * outcome shows up as a later property change. Lists go through RowListModel objects, which carry
 * their own change signals. The derived values have no field of their own; a Derived snapshot
 * taken before a write serves to find out which of them changed.
 */
#pragma once
// The UI's global AppState: every member under its contract name. The core writes the
// properties through write_<name> on the UI thread; the UI writes only the nine overlay
// flags, routing_input and billing_country. The four derived properties are computed
// here, so no QML assignment can break them. The callbacks are signals: the UI emits
// them and wire_callbacks connects the core; an unconnected one does nothing.
//
// subscription_text is the dashboard's tunnel-problem line (not a subscription text);
// days_left holds the subscription state: -1 unknown, 0 inactive, 1 active.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "src/core/ui/row_list_model.h"
#include "src/core/ui/rows.h"

namespace kuvo_client {

// moc keeps property types as text, so ServerItem and RowListModel carry their namespace in the
// property lines, matching the name given to Q_DECLARE_METATYPE. A new stored property needs its
// Q_PROPERTY line, a getter, a writer, a NOTIFY signal and a field with a start value; without the
// signal, bindings would keep the first value they read.
class AppState : public QObject {
  Q_OBJECT

  Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
  Q_PROPERTY(QString current_tab READ current_tab NOTIFY current_tabChanged)
  Q_PROPERTY(bool in_workspace READ in_workspace NOTIFY in_workspaceChanged)
  Q_PROPERTY(bool dashboard_pending READ dashboard_pending NOTIFY dashboard_pendingChanged)
  Q_PROPERTY(float ui_scale READ ui_scale NOTIFY ui_scaleChanged)
  Q_PROPERTY(bool modal_open READ modal_open NOTIFY modal_openChanged)
  Q_PROPERTY(QString connection_state READ connection_state NOTIFY connection_stateChanged)
  Q_PROPERTY(bool tunnel_active READ tunnel_active NOTIFY tunnel_activeChanged)
  Q_PROPERTY(bool show_buy_subscription READ show_buy_subscription NOTIFY show_buy_subscriptionChanged)
  Q_PROPERTY(bool subscription_expired READ subscription_expired NOTIFY subscription_expiredChanged)
  Q_PROPERTY(int days_left READ days_left NOTIFY days_leftChanged)
  Q_PROPERTY(QString subscription_text READ subscription_text NOTIFY subscription_textChanged)
  Q_PROPERTY(bool country_selected READ country_selected NOTIFY country_selectedChanged)
  Q_PROPERTY(kuvo_client::ServerItem selected_server READ selected_server NOTIFY selected_serverChanged)
  Q_PROPERTY(int selected_server_id READ selected_server_id NOTIFY selected_server_idChanged)
  Q_PROPERTY(int youtube_server_index READ youtube_server_index NOTIFY youtube_server_indexChanged)
  Q_PROPERTY(kuvo_client::RowListModel* server_rows READ server_rows CONSTANT)
  Q_PROPERTY(QString server_notice_text READ server_notice_text NOTIFY server_notice_textChanged)
  Q_PROPERTY(bool pinging READ pinging NOTIFY pingingChanged)
  Q_PROPERTY(bool request_busy READ request_busy NOTIFY request_busyChanged)
  Q_PROPERTY(bool registering READ registering NOTIFY registeringChanged)
  Q_PROPERTY(bool signup_busy READ signup_busy NOTIFY signup_busyChanged)
  Q_PROPERTY(bool invite_optional READ invite_optional NOTIFY invite_optionalChanged)
  Q_PROPERTY(
      QString billing_country READ billing_country WRITE write_billing_country NOTIFY billing_countryChanged)
  Q_PROPERTY(QStringList billing_country_order READ billing_country_order NOTIFY billing_country_orderChanged)
  Q_PROPERTY(QString account_number READ account_number NOTIFY account_numberChanged)
  Q_PROPERTY(QString new_account_number READ new_account_number NOTIFY new_account_numberChanged)
  Q_PROPERTY(bool number_copied READ number_copied NOTIFY number_copiedChanged)
  Q_PROPERTY(bool delete_account_busy READ delete_account_busy NOTIFY delete_account_busyChanged)
  Q_PROPERTY(
      bool subscription_corp_managed READ subscription_corp_managed NOTIFY subscription_corp_managedChanged)
  Q_PROPERTY(
      QString subscription_status_text READ subscription_status_text NOTIFY subscription_status_textChanged)
  Q_PROPERTY(QString subscription_date_text READ subscription_date_text NOTIFY subscription_date_textChanged)
  Q_PROPERTY(QString trial_gift_title_text READ trial_gift_title_text NOTIFY trial_gift_title_textChanged)
  Q_PROPERTY(QString trial_gift_body_text READ trial_gift_body_text NOTIFY trial_gift_body_textChanged)
  Q_PROPERTY(QString routing_mode READ routing_mode NOTIFY routing_modeChanged)
  Q_PROPERTY(QString routing_tab READ routing_tab NOTIFY routing_tabChanged)
  Q_PROPERTY(QString routing_input READ routing_input WRITE write_routing_input NOTIFY routing_inputChanged)
  Q_PROPERTY(bool all_ru_enabled READ all_ru_enabled NOTIFY all_ru_enabledChanged)
  Q_PROPERTY(bool can_add_rule READ can_add_rule NOTIFY can_add_ruleChanged)
  Q_PROPERTY(
      QString routing_rule_count_text READ routing_rule_count_text NOTIFY routing_rule_count_textChanged)
  Q_PROPERTY(kuvo_client::RowListModel* app_rules READ app_rules CONSTANT)
  Q_PROPERTY(kuvo_client::RowListModel* site_rules READ site_rules CONSTANT)
  Q_PROPERTY(kuvo_client::RowListModel* app_suggestions READ app_suggestions CONSTANT)
  Q_PROPERTY(bool apps_scanning READ apps_scanning NOTIFY apps_scanningChanged)
  Q_PROPERTY(QString site_country_text READ site_country_text NOTIFY site_country_textChanged)
  Q_PROPERTY(bool site_country_known READ site_country_known NOTIFY site_country_knownChanged)
  Q_PROPERTY(bool delete_rule_is_app READ delete_rule_is_app NOTIFY delete_rule_is_appChanged)
  Q_PROPERTY(
      bool save_number_open READ save_number_open WRITE write_save_number_open NOTIFY save_number_openChanged)
  Q_PROPERTY(
      bool trial_used_open READ trial_used_open WRITE write_trial_used_open NOTIFY trial_used_openChanged)
  Q_PROPERTY(bool billing_confirm_open READ billing_confirm_open WRITE write_billing_confirm_open NOTIFY
                 billing_confirm_openChanged)
  Q_PROPERTY(bool exit_confirm_open READ exit_confirm_open WRITE write_exit_confirm_open NOTIFY
                 exit_confirm_openChanged)
  Q_PROPERTY(
      bool delete_rule_open READ delete_rule_open WRITE write_delete_rule_open NOTIFY delete_rule_openChanged)
  Q_PROPERTY(bool support_open READ support_open WRITE write_support_open NOTIFY support_openChanged)
  Q_PROPERTY(bool delete_account_open READ delete_account_open WRITE write_delete_account_open NOTIFY
                 delete_account_openChanged)
  Q_PROPERTY(bool language_picker_open READ language_picker_open WRITE write_language_picker_open NOTIFY
                 language_picker_openChanged)
  Q_PROPERTY(bool update_dialog_open READ update_dialog_open WRITE write_update_dialog_open NOTIFY
                 update_dialog_openChanged)
  Q_PROPERTY(QString toast_text READ toast_text NOTIFY toast_textChanged)
  Q_PROPERTY(bool toast_is_error READ toast_is_error NOTIFY toast_is_errorChanged)
  Q_PROPERTY(bool toast_visible READ toast_visible NOTIFY toast_visibleChanged)
  Q_PROPERTY(QList<int> language_choices READ language_choices NOTIFY language_choicesChanged)
  Q_PROPERTY(bool update_available READ update_available NOTIFY update_availableChanged)
  Q_PROPERTY(QString update_version READ update_version NOTIFY update_versionChanged)

 public:
  // The RowListModel pointers have no start value in the class, so the constructor has to set them
  // before a getter can be used. A parent, if given, deletes this object along with itself.
  explicit AppState(QObject* parent = nullptr);

  // QString, QStringList and QList are implicitly shared, so returning them by value copies a
  // handle and not the content. The caller's copy also stays as it was when a later write replaces
  // the field.
  QString screen() const { return screen_; }
  QString current_tab() const { return current_tab_; }
  bool in_workspace() const { return in_workspace_; }
  bool dashboard_pending() const { return dashboard_pending_; }
  float ui_scale() const { return ui_scale_; }
  // Has no field and no writer, like tunnel_active, show_buy_subscription and
  // subscription_expired: the answer follows from other fields. Whoever changes such an input must
  // also get the matching signal emitted, because a binding does not notice the change by itself.
  bool modal_open() const;
  QString connection_state() const { return connection_state_; }
  bool tunnel_active() const;
  bool show_buy_subscription() const;
  bool subscription_expired() const;
  int days_left() const { return days_left_; }
  QString subscription_text() const { return subscription_text_; }
  bool country_selected() const { return country_selected_; }
  // Hands out a copy of the whole row. Changing a field of that copy does not reach this object; a
  // new selection has to come in through write_selected_server.
  ServerItem selected_server() const { return selected_server_; }
  int selected_server_id() const { return selected_server_id_; }
  int youtube_server_index() const { return youtube_server_index_; }
  // The pointer is CONSTANT, so QML reads it once and there is no signal for a replacement. New
  // rows go into the same model with reset_rows or update_row, whose model signals refresh the
  // views without any signal from this class.
  RowListModel* server_rows() const { return server_rows_; }
  QString server_notice_text() const { return server_notice_text_; }
  bool pinging() const { return pinging_; }
  bool request_busy() const { return request_busy_; }
  bool registering() const { return registering_; }
  bool signup_busy() const { return signup_busy_; }
  bool invite_optional() const { return invite_optional_; }
  QString billing_country() const { return billing_country_; }
  QStringList billing_country_order() const { return billing_country_order_; }
  QString account_number() const { return account_number_; }
  QString new_account_number() const { return new_account_number_; }
  bool number_copied() const { return number_copied_; }
  bool delete_account_busy() const { return delete_account_busy_; }
  bool subscription_corp_managed() const { return subscription_corp_managed_; }
  QString subscription_status_text() const { return subscription_status_text_; }
  QString subscription_date_text() const { return subscription_date_text_; }
  QString trial_gift_title_text() const { return trial_gift_title_text_; }
  QString trial_gift_body_text() const { return trial_gift_body_text_; }
  QString routing_mode() const { return routing_mode_; }
  QString routing_tab() const { return routing_tab_; }
  QString routing_input() const { return routing_input_; }
  bool all_ru_enabled() const { return all_ru_enabled_; }
  bool can_add_rule() const { return can_add_rule_; }
  QString routing_rule_count_text() const { return routing_rule_count_text_; }
  RowListModel* app_rules() const { return app_rules_; }
  RowListModel* site_rules() const { return site_rules_; }
  RowListModel* app_suggestions() const { return app_suggestions_; }
  bool apps_scanning() const { return apps_scanning_; }
  QString site_country_text() const { return site_country_text_; }
  bool site_country_known() const { return site_country_known_; }
  bool delete_rule_is_app() const { return delete_rule_is_app_; }
  bool save_number_open() const { return save_number_open_; }
  bool trial_used_open() const { return trial_used_open_; }
  bool billing_confirm_open() const { return billing_confirm_open_; }
  bool exit_confirm_open() const { return exit_confirm_open_; }
  bool delete_rule_open() const { return delete_rule_open_; }
  bool support_open() const { return support_open_; }
  bool delete_account_open() const { return delete_account_open_; }
  bool language_picker_open() const { return language_picker_open_; }
  bool update_dialog_open() const { return update_dialog_open_; }
  QString toast_text() const { return toast_text_; }
  bool toast_is_error() const { return toast_is_error_; }
  bool toast_visible() const { return toast_visible_; }
  QList<int> language_choices() const { return language_choices_; }
  bool update_available() const { return update_available_; }
  QString update_version() const { return update_version_; }

  // The writers are plain public methods, neither slots nor Q_INVOKABLE, so QML cannot call them
  // by name. QML reaches one only where a Q_PROPERTY line lists it as WRITE; adding WRITE to
  // another property would give the screens a second way to change core state.
  void write_screen(const QString& value);
  void write_current_tab(const QString& value);
  void write_in_workspace(bool value);
  void write_dashboard_pending(bool value);
  void write_ui_scale(float value);
  void write_connection_state(const QString& value);
  void write_days_left(int value);
  void write_subscription_text(const QString& value);
  void write_country_selected(bool value);
  // Takes a complete ServerItem, so one changed field, such as a new ping_text, still means
  // passing the full row. ServerItem's == compares every field, which lets a ping_text change
  // count as a different value even when the id is the same.
  void write_selected_server(const ServerItem& value);
  // Kept apart from selected_server, with its own field and signal. Code that changes the
  // selection has to write both, and a handler running on the first signal can still read the old
  // value of the other.
  void write_selected_server_id(int value);
  void write_youtube_server_index(int value);
  void write_server_notice_text(const QString& value);
  void write_pinging(bool value);
  void write_request_busy(bool value);
  void write_registering(bool value);
  void write_signup_busy(bool value);
  void write_invite_optional(bool value);
  // Reachable from both sides: QML assigns billing_country through this method, and C++ can call
  // it directly. The parameter is a free string, so the type does not limit it to the entries of
  // billing_country_order.
  void write_billing_country(const QString& value);
  void write_billing_country_order(const QStringList& value);
  void write_account_number(const QString& value);
  void write_new_account_number(const QString& value);
  void write_number_copied(bool value);
  void write_delete_account_busy(bool value);
  void write_subscription_corp_managed(bool value);
  void write_subscription_status_text(const QString& value);
  void write_subscription_date_text(const QString& value);
  void write_trial_gift_title_text(const QString& value);
  void write_trial_gift_body_text(const QString& value);
  void write_routing_mode(const QString& value);
  void write_routing_tab(const QString& value);
  // Also the WRITE method of its property, so text typed in QML and text set from C++, for example
  // to clear the field, take the same path and end in the same routing_inputChanged signal.
  void write_routing_input(const QString& value);
  void write_all_ru_enabled(bool value);
  // A stored flag and not one of the derived values: it has no part in Derived, so whoever judges
  // the input has to write the result here.
  void write_can_add_rule(bool value);
  void write_routing_rule_count_text(const QString& value);
  void write_apps_scanning(bool value);
  void write_site_country_text(const QString& value);
  void write_site_country_known(bool value);
  void write_delete_rule_is_app(bool value);
  // From here to write_update_dialog_open the methods are WRITE methods as well, so a screen can
  // close its own overlay by assigning false. Each overlay has a separate flag, and the fields
  // alone do not stop two from being true together.
  void write_save_number_open(bool value);
  void write_trial_used_open(bool value);
  void write_billing_confirm_open(bool value);
  void write_exit_confirm_open(bool value);
  void write_delete_rule_open(bool value);
  void write_support_open(bool value);
  void write_delete_account_open(bool value);
  void write_language_picker_open(bool value);
  void write_update_dialog_open(bool value);
  void write_toast_text(const QString& value);
  void write_toast_is_error(bool value);
  void write_toast_visible(bool value);
  // Replaces the whole list. There is no call for a single entry, so a changed choice means
  // passing the complete new QList.
  void write_language_choices(const QList<int>& value);
  void write_update_available(bool value);
  void write_update_version(const QString& value);

 signals:
  // The NOTIFY signals carry no value; a receiver calls the getter to learn the new one. Their
  // spelling must match the Q_PROPERTY lines, and QML derives handler names from the property, as
  // in onCurrent_tabChanged for current_tab.
  void screenChanged();
  void current_tabChanged();
  void in_workspaceChanged();
  void dashboard_pendingChanged();
  void ui_scaleChanged();
  // This signal and those of tunnel_active, show_buy_subscription and subscription_expired have no
  // writer of the same name. They belong to a change in some other field, so one write can call
  // for several signals.
  void modal_openChanged();
  void connection_stateChanged();
  void tunnel_activeChanged();
  void show_buy_subscriptionChanged();
  void subscription_expiredChanged();
  void days_leftChanged();
  void subscription_textChanged();
  void country_selectedChanged();
  void selected_serverChanged();
  void selected_server_idChanged();
  void youtube_server_indexChanged();
  void server_notice_textChanged();
  void pingingChanged();
  void request_busyChanged();
  void registeringChanged();
  void signup_busyChanged();
  void invite_optionalChanged();
  void billing_countryChanged();
  void billing_country_orderChanged();
  void account_numberChanged();
  void new_account_numberChanged();
  void number_copiedChanged();
  void delete_account_busyChanged();
  void subscription_corp_managedChanged();
  void subscription_status_textChanged();
  void subscription_date_textChanged();
  void trial_gift_title_textChanged();
  void trial_gift_body_textChanged();
  void routing_modeChanged();
  void routing_tabChanged();
  void routing_inputChanged();
  void all_ru_enabledChanged();
  void can_add_ruleChanged();
  void routing_rule_count_textChanged();
  void apps_scanningChanged();
  void site_country_textChanged();
  void site_country_knownChanged();
  void delete_rule_is_appChanged();
  void save_number_openChanged();
  void trial_used_openChanged();
  void billing_confirm_openChanged();
  void exit_confirm_openChanged();
  void delete_rule_openChanged();
  void support_openChanged();
  void delete_account_openChanged();
  void language_picker_openChanged();
  void update_dialog_openChanged();
  void toast_textChanged();
  void toast_is_errorChanged();
  void toast_visibleChanged();
  void language_choicesChanged();
  void update_availableChanged();
  void update_versionChanged();

  // The UI's callbacks.
  void sign_up();
  // QML emits these by calling them like methods. With a direct connection the connected code runs
  // before the call returns, so a property may already have a new value on the next QML line.
  void open_settings();
  void remove_routing_entry();
  void copy_to_clipboard();
  void authorize();
  // All four arguments are qreal, so a swapped pair still compiles. The emitting screen and the
  // connected code have to agree on this order.
  void resize_window(qreal x, qreal y, qreal press_x, qreal press_y);
  // The edge is a string here and in set_window_size and drag_window, so a misspelt value is not
  // caught at compile time; both sides must use the same words.
  void move_window(const QString& edge);
  void quit_app();
  void start_update_download();
  void disconnect_vpn();
  void toggle_connection();
  void request_close();
  void refresh_servers();
  void open_routing_page();
  void open_subscription_page(const QString& link);
  void ping_servers();
  void select_country();
  // Names the rule by its path, and toggle_site_rule does so by its value, instead of by row
  // number. A list rebuilt in the meantime therefore cannot turn the request onto a different
  // rule.
  void toggle_app_rule(const QString& exe_path);
  void toggle_site_rule(const QString& value);
  void set_window_size(const QString& edge);
  void trial_gift_text();
  // Not the NOTIFY signal routing_inputChanged, despite the similar name: this one is emitted by
  // the UI and carries the text. A connection to the wrong one of the two still compiles if the
  // receiver takes no argument.
  void routing_input_changed(const QString& text);
  void dashboard_tick(int id);
  void navigate_to(const QString& page);
  void support_log_status();
  // A request only. UiText.language has no WRITE method, so the texts switch when write_language
  // is called and not through this signal alone.
  void set_language(int index);
  // routing_mode is read-only for QML, so a control bound to it shows the new mode only once
  // write_routing_mode has run. The same holds for select_routing_tab and routing_tab.
  void set_routing_mode(const QString& mode);
  void select_routing_tab(const QString& tab);
  void routing_option_chosen(bool open);
  void add_routing_entry();
  void choose_start_page(const QString& screen);
  void register_account();
  void register_with_invite();
  void drag_window(const QString& edge);
  void log_in();
  // Names the suggestion by position, so the number is valid only for the rows that
  // app_suggestions holds at that moment. After reset_rows, row 2 may be a different program.
  void pick_app_suggestion(int row);
  void dismiss_trial_notice();
  void window_event();
  void show_dashboard();
  void show_workspace();

 private:
  // A snapshot of the derived values at one moment. A further derived property needs a member here
  // besides its getter and signal, or a comparison of two snapshots would miss its change.
  struct Derived {
    // The members have no start values, so a Derived must be filled when it is created. With a
    // plain brace list the values go in by this order, and since all are bool a mix-up would
    // compile.
    bool modal_open, tunnel_active, show_buy_subscription, subscription_expired;
    // The defaulted operator compares member by member and so takes in a new member without an
    // edit. It needs C++20.
    friend bool operator==(const Derived&, const Derived&) = default;
  };
  Derived derived() const;
  // The argument must come from derived() before the field is assigned, and this call must follow
  // the assignment. A snapshot taken after the write would equal the current state and hide the
  // change. For example, if tunnel_active was false in the snapshot and is true now, that is the
  // difference to announce.
  void notify_derived(const Derived& before);

  // These start values are what the screens show until the first write, so each must make sense on
  // its own. They are in place before the constructor body runs.
  QString screen_ = "welcome";
  QString current_tab_ = "dashboard";
  bool in_workspace_ = false;
  bool dashboard_pending_ = false;
  float ui_scale_ = 1.0f;
  QString connection_state_ = "disconnected";
  int days_left_ = -1;
  QString subscription_text_ = "";
  bool country_selected_ = false;
  // Starts with empty strings, false flags and id 0. An id of 0 is therefore no proof of a
  // selection.
  ServerItem selected_server_;
  // Starts at -1 while selected_server_.id starts at 0, so the two differ until both are written.
  int selected_server_id_ = -1;
  // -1 can never be a row: model rows count from 0, and update_row refuses negative numbers.
  int youtube_server_index_ = -1;
  // Set once and then left alone, as the CONSTANT property promises. The model's role names must
  // match the rows put into it, here server_roles() with ServerItem::values().
  RowListModel* server_rows_;
  QString server_notice_text_ = "";
  bool pinging_ = false;
  bool request_busy_ = false;
  bool registering_ = false;
  bool signup_busy_ = false;
  bool invite_optional_ = false;
  // The start value is also the first entry of the default order below. When one of the two
  // changes, check that the chosen country is still in the list.
  QString billing_country_ = "ru";
  QStringList billing_country_order_ = {"ru", "cn", "other"};
  // A placeholder in the shape of a number, four groups of four dashes with three spaces, 19
  // characters. Testing for an empty string does not reveal that no number has arrived yet.
  QString account_number_ = "---- ---- ---- ----";
  QString new_account_number_ = "---- ---- ---- ----";
  bool number_copied_ = false;
  bool delete_account_busy_ = false;
  bool subscription_corp_managed_ = false;
  QString subscription_status_text_ = "";
  QString subscription_date_text_ = "";
  QString trial_gift_title_text_ = "";
  QString trial_gift_body_text_ = "";
  QString routing_mode_ = "everywhere";
  QString routing_tab_ = "apps";
  QString routing_input_ = "";
  bool all_ru_enabled_ = false;
  bool can_add_rule_ = false;
  QString routing_rule_count_text_ = "";
  RowListModel* app_rules_;
  RowListModel* site_rules_;
  RowListModel* app_suggestions_;
  bool apps_scanning_ = false;
  QString site_country_text_ = "";
  // Starts true although the country text is empty, so a screen that reacts to an unknown country
  // stays quiet until false is written.
  bool site_country_known_ = true;
  bool delete_rule_is_app_ = false;
  bool save_number_open_ = false;
  bool trial_used_open_ = false;
  bool billing_confirm_open_ = false;
  bool exit_confirm_open_ = false;
  bool delete_rule_open_ = false;
  bool support_open_ = false;
  bool delete_account_open_ = false;
  bool language_picker_open_ = false;
  bool update_dialog_open_ = false;
  // Text, kind and visibility are separate properties with separate signals. Write the text and
  // toast_is_error first and toast_visible last, or a handler on toast_visibleChanged would still
  // read the previous message.
  QString toast_text_ = "";
  bool toast_is_error_ = true;
  bool toast_visible_ = false;
  // Empty until written, so a picker built on it has no entries at first.
  QList<int> language_choices_;
  bool update_available_ = false;
  QString update_version_ = "";
};

}  // namespace kuvo_client
