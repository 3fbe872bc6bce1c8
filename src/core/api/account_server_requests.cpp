/*
 * Fills an AccountServer with closures, so that code holding only that table of functions reaches
 * the account-server requests, the image agent and the stored country keys. The request closures
 * share one ApiClient, which lives at least as long as one of them does. Saving, looking up and
 * clearing keys go through one CountryKeysCache made here, while opened_country_keys loads the
 * stored keys again at each call. program_account_server supplies the client built over the
 * process's own origins.
 */
#include "src/core/api/account_server_requests.h"

#include <cstdlib>
#include <filesystem>

#include "src/core/api/api_client.h"
#include "src/core/api/flag_fetch.h"
#include "src/core/api/origin_state.h"
#include "src/core/api/request_paths.h"
#include "src/core/api/requests.h"
#include "src/core/keys/country_keys.h"
#include "src/core/keys/open_key.h"
#include "src/core/log/client_log.h"

namespace kuvo_client {

// `api` must not be null: the closures dereference it untested when they are called. The table is
// handed out as const, so its functions stay put once threads share it.
std::shared_ptr<const AccountServer> account_server_over(std::shared_ptr<ApiClient> api) {
  auto server = std::make_shared<AccountServer>();
  server->public_settings = [api] { return fetch_public_settings(*api); };
  server->pending_invite = [api] {
    const PendingInvitePath where = pending_invite_path(invite_code_of_image(std::getenv("APPIMAGE")));
    return PendingInviteResult{where.from_image, fetch_pending_invite(*api, where.path)};
  };
  server->log_in = [api](const std::string& code, const std::string& device) {
    return log_in(*api, code, device);
  };
  server->register_free = [api](const std::string& country, const std::string& device) {
    return register_free(*api, country, device);
  };
  server->register_with_invite = [api](const std::string& invite, const std::string& device,
                                       const std::string& country) {
    return register_with_invite(*api, invite, device, country);
  };
  server->billing_country = [api](const std::string& code, const std::string& country) {
    send_billing_country(*api, code, country);
  };
  server->offline_heartbeat = [api](const std::string& code, const std::string& device) {
    send_offline_heartbeat(*api, code, device);
  };
  server->delete_account = [api](const std::string& code) { return delete_account(*api, code); };
  server->countries = [api](const std::string& code) { return fetch_countries(*api, code); };
  server->subscription = [api](const std::string& code, const std::string& device) {
    return fetch_subscription(*api, code, device);
  };
  server->country_key = [api](const std::string& code, const std::string& device, std::int64_t id) {
    return fetch_country_key(*api, code, device, id);
  };
  // Narrows the reply to its restriction text. A reply without a restriction gives "", the same as
  // an empty one, and an error passes through unchanged.
  server->heartbeat = [api](const std::string& code,
                            const std::string& device) -> AccountServer::Reply<std::string> {
    auto reply = send_heartbeat(*api, code, device);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->restriction.value_or("");
  };
  server->report_usage = [api](const std::string& code, const std::string& device, std::int64_t normal,
                               std::int64_t whitelist) {
    return report_usage(*api, code, device, normal, whitelist);
  };
  server->reset_agent = [api] { api->reset_agent(); };
  // Takes no `api`: images go through http_agent(), so reset_agent leaves their connections alone.
  server->fetch_flag = [](const std::string& url) {
    return flag_reply_body(http_agent()->perform({.url = url, .post = false, .headers = {}, .body = {}}));
  };
  // The UI thread's copy of the kept keys, read once.
  auto keys =
      std::make_shared<CountryKeysCache>(load_country_keys(), country_keys_path(), system_clock(),
                                         [](std::string_view text) { log_line(kClientPrefix, text); });
  server->saved_country_key = [keys](std::int64_t id) { return keys->saved_key(id).value_or(""); };
  server->store_country_key = [keys](std::int64_t id, const std::string& key) {
    keys->store_country_key(id, key);
  };
  server->clear_country_keys = [keys] { keys->clear(); };
  server->opened_country_keys = [] {
    std::map<std::string, std::string> opened;
    // A key that cannot be opened keeps its id in the map with an empty text, so one bad key does
    // not hide the others.
    for (const auto& [id, key] : load_country_keys().keys) opened[id] = open_connection_key(key).value_or("");
    return opened;
  };
  return server;
}

// The client needs the origins to order its attempts, the factory needs them to pin addresses.
// Both must get the same origin state, because the client's both_failed is what makes the resolver
// give up the pins.
std::shared_ptr<const AccountServer> program_account_server() {
  return account_server_over(std::make_shared<ApiClient>(
      built_in_origins(), origin_state(), curl_agent_factory(built_in_origins(), origin_state())));
}

}  // namespace kuvo_client
