#pragma once
// The built-in services catalogue: one JSON document compiled into the program
// (services.json), parsed once on first use and then shared read-only.
#include <string_view>
#include <vector>

#include "kuvo-catalogue/service.h"

namespace kuvo_catalogue {

// The entries of a catalogue document, in document order. A document that does not
// parse (bad JSON, text after the root, a member given twice, a missing `services`
// or `key`, a wrong type) gives the empty list: the catalogue is a convenience, so a
// broken one disables service names instead of failing whoever asks.
std::vector<Service> parse_catalogue(std::string_view text);

// Same length and equal once A-Z are mapped to a-z on both sides; other bytes compare
// exactly (a user's rule and a stored one are the same rule by this test).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The built-in catalogue; safe to call from any thread, the first call parses.
const std::vector<Service>& services_catalogue();

// The entry whose key or alias equals `text` after trimming white space and
// lower-casing it; nothing for an empty text or one holding a '.' (that is a domain,
// not a service name). Titles are not searched.
const Service* find_service(std::string_view text);

}  // namespace kuvo_catalogue
