/*
 * Turns the account record into JSON text and back, and writes it to its place under the
 * configuration directory. Reading goes through one table of fields: plain members land directly
 * in the Account, while the two optional ones are first kept as raw JSON text and then parsed on
 * their own. Writing builds an ordered tree, so the members stand in the order they are added, and
 * passes the text to an atomic file write.
 */
#include "src/core/records/account.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "kuvo-common/json/record_reader.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"
#include "src/core/records/json_value.h"
#include "src/core/records/strict_json.h"

namespace kuvo_client {

std::expected<Account, RecordError> read_account(std::string_view bytes) {
  Account account;
  kuvo_common::JsonText selected_country;
  kuvo_common::JsonText window_scale;
  const kuvo_common::RecordField fields[] = {
      {"code", &account.code},
      {"device_id", &account.device_id},
      {"billing_country", &account.billing_country},
      {"language", &account.language},
      {"selected_country", &selected_country},
      {"window_scale", &window_scale},
  };
  if (auto read =
          kuvo_common::read_record(without_byte_order_mark(bytes), {"struct Account", "fields"}, fields);
      !read)
    return std::unexpected(RecordError{read.error()});
  // The text null leaves the optional unset. Anything else must parse as a country, and a failure
  // there fails the whole account.
  if (selected_country.text != "null") {
    auto country = read_country(selected_country.text);
    if (!country) return std::unexpected(country.error());
    account.selected_country = std::move(*country);
  }
  if (window_scale.text != "null") {
    auto scale = read_value<double>(window_scale, "window_scale");
    if (!scale) return std::unexpected(scale.error());
    account.window_scale = static_cast<float>(*scale);
  }
  return account;
}

std::string account_text(const Account& account) {
  nlohmann::ordered_json out = {
      {"code", account.code},
      {"device_id", account.device_id},
      {"billing_country", account.billing_country},
      {"language", account.language},
  };
  if (account.selected_country) out["selected_country"] = country_ordered(*account.selected_country);
  // An infinite or NaN scale has no JSON number, so it is written as null, which read_account
  // takes as unset.
  if (account.window_scale) {
    const float scale = *account.window_scale;
    // The shortest text that reads back as the same float, as the double it spells:
    // the library then writes that text (1.1055119, not 1.1055119037628174).
    if (std::isfinite(scale))
      out["window_scale"] = std::strtod(fmt::format("{}", scale).c_str(), nullptr);
    else
      out["window_scale"] = nullptr;
  }
  return dump_pretty(out);
}

std::filesystem::path account_path() { return config_dir() / kAccountFile; }

std::expected<void, std::error_code> write_account_file(const Account& account) {
  return write_file_atomic(account_path(), account_text(account));
}

// Changes the caller's object before writing, because the text is built from that object.
void forget_account(Account& account) {
  account.code.clear();
  account.selected_country.reset();
  (void)write_account_file(account);
}

std::filesystem::path invite_marker_path() { return config_dir() / kInviteMarkerFile; }

}  // namespace kuvo_client
