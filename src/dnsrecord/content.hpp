// Record content: what a user typed for one record, checked against what its
// type can carry and brought into the one form the node stores and compares
// (canonical addresses, absolute host names, plain decimal numbers, lower-case
// hex without spaces, quoted text). Pure: fixed tables, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dnsrecord {

// The longest content this server writes, in bytes after trimming.
inline constexpr size_t kMaxContent = 4096;

// The record types a record operation accepts, in their usual order.
const std::vector<std::string>& acceptedTypes();
// `type` (already trimmed and upper-cased) is one of acceptedTypes().
bool acceptedType(std::string_view type);

// The normalised content of a record of `type` (upper case), or the error
// that says what is wrong with it. A type outside the table comes back
// trimmed and otherwise unchanged.
base::Result<std::string> normalizeContent(std::string_view type, std::string_view content);

// Fields separated by blanks outside double quotes; quotes and backslash
// escapes stay in the fields.
std::vector<std::string> splitContent(std::string_view content);
// A decimal number from 0 to max.
base::Result<int64_t> dnsUint(std::string_view type, std::string_view field, std::string_view text, int64_t max);
// An absolute host name ("." only when the root is allowed).
base::Result<std::string> normalizeHostname(std::string_view type, std::string_view field, std::string_view value,
                                            bool allowRoot);
// Lower-case hex without white space, of one of `lengths` (any even length
// when empty).
base::Result<std::string> normalizeHex(std::string_view type, std::string_view field, std::string_view value,
                                       const std::vector<int>& lengths);
// "<type> content must be <form>: <content quoted>".
base::Error contentError(std::string_view type, std::string_view form, std::string_view content);

// One normaliser per family; each takes the trimmed content.
base::Result<std::string> normalizeMX(std::string_view content);
base::Result<std::string> normalizeSRV(std::string_view content);
base::Result<std::string> normalizeTXT(std::string_view type, std::string_view content);
base::Result<std::string> normalizeCAA(std::string_view content);
base::Result<std::string> normalizeTLSA(std::string_view type, std::string_view content);
base::Result<std::string> normalizeSSHFP(std::string_view content);
base::Result<std::string> normalizeDS(std::string_view content);
base::Result<std::string> normalizeNAPTR(std::string_view content);
base::Result<std::string> normalizeSVCB(std::string_view type, std::string_view content);
base::Result<std::string> normalizeURI(std::string_view content);
base::Result<std::string> normalizeLOC(std::string_view content);

}  // namespace kelvra::dnsrecord
