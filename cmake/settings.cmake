# Build-time settings: values that a production build sets and that carry only
# development defaults here (never real secrets). Each one is a CMake cache variable;
# all of them land in one generated header, kuvo/settings.h (namespace kuvo::settings),
# and in kuvo/settings.json, which independent test fixtures read instead of keeping
# a copy.
#
# Add a setting with kuvo_setting(NAME "default" "what it is"); the C++ name is the
# lower-case NAME. Binary values are written as lower-case hex text.

set(KUVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(GLOBAL PROPERTY KUVO_SETTINGS "")

function(kuvo_setting name default doc)
  set(KUVO_${name} "${default}" CACHE STRING "${doc}")
  set_property(GLOBAL APPEND PROPERTY KUVO_SETTINGS ${name})
endfunction()

# --- the settings -------------------------------------------------------------
# One line per setting; a production build overrides each with -DKUVO_<NAME>=...
kuvo_setting(PRODUCT_VERSION "${PROJECT_VERSION}" "Version the programs report")
# The desktop client's own version: its banner line, the update comparison and the
# support report.
kuvo_setting(CLIENT_VERSION "2.83.0" "Version of the kuvo-connect client")
# The kv1. envelope: shared by every party that seals or opens (hex, 32 bytes each).
kuvo_setting(ENVELOPE_MAC_KEY "6de11d8ae5e896524fd5c0f5237ef2a214245955939f00a281ece6608cb61672"
  "kv1. envelope: HMAC-SHA-256 key of the tag and of the nonce derivation (hex, 32 bytes)")
kuvo_setting(ENVELOPE_STREAM_KEY "5a6288dadcfa5ca5135bfe3421421eca40d70b42baa126208fc8aaa5b93340cd"
  "kv1. envelope: keystream key, first input of every keystream block (hex, 32 bytes)")
# The engine's stand-in DNS server when /etc/resolv.conf names none. The development
# value exists only on test hosts inside the tests' own namespaces.
kuvo_setting(FALLBACK_SYSTEM_RESOLVER "198.51.100.53" "Engine: DNS server used when the system names none (IP address, port 53)")
# The engine's two fallback resolvers, asked when the network's resolvers stay silent.
# Development values exist only on test hosts inside the tests' namespaces.
kuvo_setting(DNS_FALLBACK_RESOLVER_1 "198.51.100.53" "Engine: first built-in fallback resolver (IP address, port 53)")
kuvo_setting(DNS_FALLBACK_RESOLVER_2 "203.0.113.53" "Engine: second built-in fallback resolver (IP address, port 53)")
kuvo_setting(ENVELOPE_NONCE_LABEL "kvnon" "kv1. envelope: 5-byte ASCII label of the sealing side's nonce")
# Support-log seal: the server's P-256 public key (uncompressed point, hex) and the
# 19-byte key-derivation label. The development key's private half lives only in
# tests/seal/ for the test opener.
kuvo_setting(SEAL_LOG_PUBLIC_KEY "0401bec796c0d95d611c00d58edb3a1b35b2febdef8d45b73f114a549a721b4e28e7a58e04432fedbd81a34ebefd5a999d0a46ead29d0ae877580de70e9eafdcac" "Support-log seal server public key (P-256, uncompressed, hex)")
kuvo_setting(SEAL_LOG_LABEL "kuvo support log v1" "Support-log seal key-derivation label (19 ASCII bytes)")

# The operator's own names in the engine document: the web site (reached through the
# node) and the two service domains (suffixes, reached directly). The development
# values sit under .example, reserved for documentation (RFC 2606): unlike .test or
# .local, no built-in local suffix catches them, so they take the paths a deployment's
# names take; and unlike .invalid, a test's own DNS server may answer for them.
kuvo_setting(OWN_WEB_DOMAIN "kuvo.example" "Service document: the operator's web site host (exact name)")
kuvo_setting(OWN_SERVICE_DOMAIN_1 ".kuvo-api.example" "Service document: first operator service domain (suffix, with its leading dot)")
kuvo_setting(OWN_SERVICE_DOMAIN_2 ".kuvo-nodes.example" "Service document: second operator service domain (suffix, with its leading dot)")
# The remote DNS server of the engine document (IPv4 address, asked through the node).
# A production value must answer DNS-over-HTTPS and also plain DNS on port 53, which is
# how the engine asks it through the node. The development value exists only on test
# hosts inside the tests' own namespaces.
kuvo_setting(REMOTE_DNS_SERVER "203.0.113.153" "Service document: remote DNS server, asked through the node (IPv4 address; DoH and port 53)")
# The address whose port 443 the tunnel watchdog asks a plain HTTP request through the
# tunnel, also the request's Host (IPv4 address; a production value is a well-known
# public resolver that answers with a status line). The development value exists only
# on test hosts inside the tests' own namespaces.
kuvo_setting(HTTPS_CHECK_ADDRESS "198.51.100.244" "Service: address of the watchdog's check through the tunnel (IPv4 address, port 443)")
# REALITY-style client: the 4-byte magic that opens the sealed session id (hex) and the
# 15-byte key-derivation label (ASCII); every node uses the same two values.
kuvo_setting(REALITY_MAGIC "6b763a72" "REALITY-style client: magic at the start of the sealed session id (hex, 4 bytes)")
kuvo_setting(REALITY_LABEL "kuvo reality v1" "REALITY-style client: key-derivation label (15 ASCII bytes)")

# cdn channel: the two key-derivation labels that the engine and every node share, one
# per direction (ASCII; 12 bytes up, 14 bytes down).
kuvo_setting(CDN_UP_LABEL "kuvo cdn up1" "cdn channel: key-derivation label of the engine's records (12 ASCII bytes)")
kuvo_setting(CDN_DOWN_LABEL "kuvo cdn down1" "cdn channel: key-derivation label of the node's records (14 ASCII bytes)")

# The service's two DNS-over-HTTPS resolvers (JSON form): host names only; the first is
# asked at "/resolve?name={}&type=A", the second at "/dns-query?name={}&type=A". The
# development names exist only in the hosts files of the tests' own namespaces.
kuvo_setting(DOH_RESOLVER_1_HOST "doh1.kuvo.example" "Service: first DNS-over-HTTPS resolver host (JSON interface at /resolve)")
kuvo_setting(DOH_RESOLVER_2_HOST "doh2.kuvo.example" "Service: second DNS-over-HTTPS resolver host (JSON interface at /dns-query)")

# The client's support chat, named at the end of the "log saved" toast (an at sign and
# a handle).
kuvo_setting(SUPPORT_CHAT_HANDLE "@kuvo_support" "Client: support chat handle shown when the log could not be sent")

# The client's account server: two HTTPS origins, each host pinned to one built-in IPv4
# address until a request failed at both. Each host ends with one of the service
# domains above, so a connected tunnel sends it direct; the web site is OWN_WEB_DOMAIN,
# reached through the node. Development values: loopback addresses, so a stray run
# never leaves the machine.
kuvo_setting(API_PRIMARY_HOST "api.kuvo-api.example" "Client: account server, primary origin's host")
kuvo_setting(API_PRIMARY_ADDR "127.0.0.2" "Client: the primary host's built-in IPv4 address")
kuvo_setting(API_FALLBACK_HOST "api.kuvo-nodes.example" "Client: account server, fallback origin's host")
kuvo_setting(API_FALLBACK_ADDR "127.0.0.3" "Client: the fallback host's built-in IPv4 address")
kuvo_setting(WEBSITE_BASE "https://kuvo.example/vpn" "Client: the web site's base URL")

# The rule-set downloads: the account server's two origins (asked for the manifest and
# for files by digest, in this order), and two public mirrors of the rule-set branches
# of the geosite and geoip repositories, as URL forms naming {repo} and {file}. The
# development names exist only in the hosts files of the tests' own namespaces.
kuvo_setting(GEO_ORIGIN_1 "https://geo1.kuvo-api.example" "Service: rule sets, first account-server origin (https)")
kuvo_setting(GEO_ORIGIN_2 "https://geo2.kuvo-nodes.example" "Service: rule sets, second account-server origin (https)")
kuvo_setting(GEO_MIRROR_1 "https://mirror1.example/{repo}/rule-set/{file}" "Service: rule sets, first public mirror (https URL form with {repo} and {file})")
kuvo_setting(GEO_MIRROR_2 "https://mirror2.example/gh/{repo}@rule-set/{file}" "Service: rule sets, second public mirror (https URL form with {repo} and {file})")
kuvo_setting(GEO_GEOSITE_REPO "rules/geosite" "Service: rule sets, the public geosite repository as the mirrors name it")
kuvo_setting(GEO_GEOIP_REPO "rules/geoip" "Service: rule sets, the public geoip repository as the mirrors name it")
kuvo_setting(GEO_MIRROR_LABEL "rules" "Service: rule sets, the log's source label of mirror files")

# Updates: the Ed25519 public key (hex, 32 bytes) whose signature over the exact bytes
# of the release manifest makes it count, for the client and the root installer alike.
# The development pair's private half lives only in tests/update/.
kuvo_setting(UPDATE_PUBLIC_KEY "40601a97ebd0cc3cb67b26e6c657ef0dd024c3fabe0054ea830c59bcec77c42d" "Updates: release manifest signing public key (Ed25519, hex, 32 bytes)")

# --- generation -------------------------------------------------------------
function(kuvo_write_settings)
  get_property(names GLOBAL PROPERTY KUVO_SETTINGS)
  set(header "// Generated from cmake/settings.cmake; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace kuvo::settings {\n")
  set(json "{\n")
  set(sep "")
  foreach(name IN LISTS names)
    string(TOLOWER "${name}" cxx_name)
    set(value "${KUVO_${name}}")
    string(REPLACE "\\" "\\\\" escaped "${value}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    string(APPEND header "inline constexpr std::string_view ${cxx_name} = \"${escaped}\";\n")
    string(APPEND json "${sep}  \"${cxx_name}\": \"${escaped}\"")
    set(sep ",\n")
  endforeach()
  string(APPEND header "}  // namespace kuvo::settings\n")
  string(APPEND json "\n}\n")
  file(CONFIGURE OUTPUT ${KUVO_GENERATED_DIR}/kuvo/settings.h CONTENT "${header}" @ONLY)
  file(CONFIGURE OUTPUT ${KUVO_GENERATED_DIR}/kuvo/settings.json CONTENT "${json}" @ONLY)
endfunction()
cmake_language(DEFER CALL kuvo_write_settings)
