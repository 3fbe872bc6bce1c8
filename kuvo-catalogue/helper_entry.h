#pragma once
// Recognition of auxiliary application entries (uninstallers, manuals, telemetry
// tools and the like), which the application scans leave out.
#include <string_view>

namespace kuvo_catalogue {

// True when the lower-cased name contains one of the auxiliary keywords.
bool is_helper_entry_name(std::string_view name);

}  // namespace kuvo_catalogue
