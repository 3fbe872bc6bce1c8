#pragma once
// The account server as the controller calls it. Each call runs on a request thread
// and must not touch the controller; the program fills them with the account-server
// client's requests, tests with stand-ins. A call left empty is a request that fails
// with a Network error.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/core/api/api_error.h"
#include "src/core/api/replies.h"

namespace kuvo_client {

template <typename T>
using ServerReply = std::expected<T, ApiError>;

// Start-up's question for an invite; `from_installation` when the code came from the
// installation file's name.
struct PendingInviteResult {
  bool from_installation = false;
  ServerReply<PendingInvite> reply;
};

struct AccountServer {
  template <typename T>
  using Reply = ServerReply<T>;

  std::function<Reply<PublicSettings>()> public_settings;
  std::function<PendingInviteResult()> pending_invite;
  std::function<Reply<AuthResponse>(const std::string& code, const std::string& device_id)> log_in;
  std::function<Reply<AuthResponse>(const std::string& billing_country, const std::string& device_id)>
      register_free;
  std::function<Reply<AuthResponse>(const std::string& invite_code, const std::string& device_id,
                                    const std::string& billing_country)>
      register_with_invite;
  std::function<void(const std::string& code, const std::string& billing_country)> billing_country;
  std::function<void(const std::string& code, const std::string& device_id)> offline_heartbeat;
  std::function<Reply<void>(const std::string& code)> delete_account;
  std::function<Reply<std::vector<CountryDto>>(const std::string& code)> countries;
  std::function<Reply<SubscriptionDto>(const std::string& code, const std::string& device_id)> subscription;
  // A location's connection key (a share link or a kv1. envelope).
  std::function<Reply<std::string>(const std::string& code, const std::string& device_id, std::int64_t id)>
      country_key;
  // The restriction word of the heartbeat's answer, empty when there is none.
  std::function<Reply<std::string>(const std::string& code, const std::string& device_id)> heartbeat;
  std::function<Reply<void>(const std::string& code, const std::string& device_id, std::int64_t normal_mb,
                            std::int64_t whitelist_mb)>
      report_usage;
  // The connection keys kept for every location: fetched when due, forgotten with the
  // account (on the UI thread, unlike the calls above).
  std::function<void(const std::string& code, const std::string& device_id, bool force)> refresh_country_keys;
  std::function<void()> clear_country_keys;
  // UI thread: the kept key of one location (trimmed, empty when none) and a fresh one to
  // keep (the file is written only when it changed).
  std::function<std::string(std::int64_t id)> saved_country_key;
  std::function<void(std::int64_t id, const std::string& key)> store_country_key;
  // A flag picture's bytes at most 512 KiB long, or the failure's text.
  std::function<std::expected<std::string, std::string>(const std::string& url)> fetch_flag;
  // UI thread: the next requests start on a new HTTP agent (the network may have changed).
  std::function<void()> reset_agent;
  // The kept keys read afresh, by location id in decimal, each opened to its share link
  // (a key that cannot be opened gives an empty text).
  std::function<std::map<std::string, std::string>()> opened_country_keys;
};

}  // namespace kuvo_client
