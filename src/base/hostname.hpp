// Host names within what DNS carries: the limits of RFC 1035 (a name of at
// most 253 octets in text form, labels of 1 to 63) and valid A-labels
// (RFC 5890: an "xn--" label is the Punycode of a valid IDNA2008 label, in
// its one canonical spelling). Every place where a name enters the node
// checks it here, so one name is taken or refused alike everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::base {

inline constexpr size_t kMaxHostname = 253;    // octets, without the final dot
inline constexpr size_t kMaxLabel = 63;        // octets
inline constexpr size_t kMaxMailAddress = 254;  // octets of local@domain (RFC 5321's path less its brackets)

// A domain as the node keys websites, zones and mail by: lower-case LDH
// labels, the last one letters or an A-label, no final dot. Its length
// limits are hostnameProblem's.
inline constexpr std::string_view kDomainPattern =
    R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+([a-z]{2,}|xn--[a-z0-9-]+)$)";

// Empty when `name` (text form, one final dot allowed) is within the limits
// above and each of its "xn--" labels (any letter case) is a valid A-label;
// else why not, for a message ("the name is 254 octets; DNS carries 253").
// The characters of other labels are the caller's to check.
std::string hostnameProblem(std::string_view name);

// Whether `name` matches kDomainPattern and is within hostnameProblem's
// limits; `reason` (when given) gets hostnameProblem's text for a name that
// matches the pattern but not the limits, and stays empty otherwise.
bool validDomain(std::string_view name, std::string* reason = nullptr);

}  // namespace kelvra::base
