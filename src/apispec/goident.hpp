// Identifiers of the generated panel client, made from dotted operation
// names and snake_case JSON names: "account.remove" gives AccountRemove,
// "cpu_percent" CPUPercent, "dns.zone.dnssec.set" DNSZoneDNSSECSet.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::apispec {

// Words split at ".", "_", "-", "/" and blanks; each either a form of the
// initialism table or capitalised; "X" when no word is left. Never empty.
std::string goIdent(std::string_view text);

}  // namespace kelvra::apispec
