// The relay host a web node's null client hands its mail to, and the check
// every relay or smart host value passes before it reaches main.cf.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::mail {

// Shorter than 256 bytes and a bracketed name or address, or a bare name or
// IPv4 address, optionally with ":" and a port of one to five digits.
bool validSmarthost(std::string_view value);
// The bracketed form with a port: empty or bracketed values unchanged,
// "host:port" as "[host]:port", a bare host as "[host]:25".
std::string nullClientRelayhost(std::string_view value);

}  // namespace kelvra::mail
