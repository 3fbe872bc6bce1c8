#pragma once
// The fixed name lists that frame every engine document. Each list keeps its order:
// it is the order written into the document. Suffix entries carry their leading dot.
#include <array>
#include <string_view>

#include "kuvo/settings.h"

namespace kuvocore::generator {

// Names that never leave the machine or the local network: resolved locally, direct.
inline constexpr std::string_view LOCAL_HOST = "localhost";
inline constexpr std::array<std::string_view, 8> LOCAL_SUFFIXES = {
    ".local", ".localhost", ".localdomain", ".internal", ".lan", ".home.arpa", ".intranet", ".test",
};

// The operator's web site (an exact name, through the node) and service domains
// (suffixes, direct): build-time settings of the deployment.
inline constexpr std::string_view OWN_WEB_DOMAIN = kuvo::settings::own_web_domain;
inline constexpr std::array<std::string_view, 2> OWN_SERVICE_DOMAINS = {
    kuvo::settings::own_service_domain_1,
    kuvo::settings::own_service_domain_2,
};

// The domestic preset: four widely used domestic services (a portal's content network,
// a social network, a mail portal, a city-maps service), each as an exact name and as
// a suffix, then the national top-level domains as suffixes.
inline constexpr std::array<std::string_view, 4> DOMESTIC_HOSTS = {
    "yastatic.net",
    "vk.com",
    "mail.ru",
    "2gis.ru",
};
inline constexpr std::array<std::string_view, 3> DOMESTIC_TLDS = {".ru", ".su", ".xn--p1ai"};

// Public DNS-over-HTTPS endpoints (the big resolvers, their browser-specific and
// filtering variants). Refused, so that applications fall back to the system's DNS,
// which the engine answers and routes by name.
inline constexpr std::array<std::string_view, 20> DOH_HOSTS = {
    "dns.google",
    "dns.google.com",
    "cloudflare-dns.com",
    "one.one.one.one",
    "mozilla.cloudflare-dns.com",
    "chrome.cloudflare-dns.com",
    "security.cloudflare-dns.com",
    "family.cloudflare-dns.com",
    "dns.quad9.net",
    "dns10.quad9.net",
    "dns11.quad9.net",
    "doh.opendns.com",
    "doh.familyshield.opendns.com",
    "dns.adguard-dns.com",
    "family.adguard-dns.com",
    "unfiltered.adguard-dns.com",
    "dns.nextdns.io",
    "firefox.dns.nextdns.io",
    "doh.cleanbrowsing.org",
    "doh.dns.sb",
};

}  // namespace kuvocore::generator
