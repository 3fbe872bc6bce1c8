#pragma once
// The service log: one line per message on standard error, stamped with the local time
// of day ("09:05:07 "), then a component prefix and the text.
#include <ctime>
#include <string>
#include <string_view>

namespace kuvocore {

// "HH:MM:SS" of `when` in local time; "00:00:00" when it cannot be computed.
std::string log_stamp(std::time_t when);

// Writes the stamp, a blank, `text` and a line feed with one write; errors are ignored.
void log_stamped(std::string_view text);

void log_geo(std::string_view text);
void log_rpc(std::string_view text);
void log_vpn(std::string_view text);
void log_apps(std::string_view text);

// The line of a teardown that ran out of time.
void log_teardown_timeout();

}  // namespace kuvocore
