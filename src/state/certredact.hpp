// Redaction of certificate log and error texts: PEM blocks, authorisation
// headers, credentials after a scheme word, key headers, key=value
// parameters and long tokens become "[redacted]", so no credential or key
// lands in the attempt ledger or on the screen.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::state {

// The text with every secret the seven patterns find replaced, in order.
// The patterns are compiled once per process (thread-safe).
std::string RedactCertLog(std::string_view text);

}  // namespace kelvra::state
