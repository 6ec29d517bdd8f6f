#pragma once

#include <optional>
#include <string_view>

// The port the web service serves on and how a port typed by a person is read: one place for the
// command line, the window's port field and the helper programs, so they never disagree.

// The port the server starts on when none is chosen, and the port field's text at first and after
// an invalid port.
inline constexpr unsigned long kDefaultServerPort = 5555;

// value as a port to serve on: 1 to 65535, otherwise nothing. Port 0 ("any free port") is refused
// because a person who typed it would not learn which port was taken.
std::optional<unsigned long> serverPortFromInteger(long long value);

// A port written as a command-line value: decimal digits only (no sign, no blanks, nothing after
// them) naming a port serverPortFromInteger accepts; otherwise nothing.
std::optional<unsigned long> parseServerPort(std::string_view text);
