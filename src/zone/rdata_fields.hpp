// The data fields of a master-file record checked by their kind before the
// DNS library reads them. The library wraps a number past its field's range
// (an MX preference of 65536 becomes 0), pads odd hex, and stops reading at
// sizes of its own; BIND's loader refuses those records, and so do we, so
// that no value changes on its way in. Per type: every number within its
// field's width (decimal digits only; a field that also takes a mnemonic is
// a number unless it begins with a letter), hex and base64 well formed and
// of the length the digest type fixes, character strings within 255 octets
// with well-formed escapes, the SVCB parameters' numbers and each key once,
// a location within RFC 1876's ranges, the field count, and the whole data
// within what a DNS message carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::zone {

// One field as the master-file reader lexed it: the text with its escapes
// as written, and whether it stood in double quotes.
struct MasterToken {
  std::string text;
  bool quoted = false;
  bool glued = false;  // it follows the field before it with no space between
};

// The most record data BIND's loader takes in one record, in octets: a
// message's 64 KB less its header and one record's fixed fields, less the
// two octets the loader keeps back (found by loading, 65,510 taken and
// 65,511 refused).
inline constexpr size_t kMaxRecordData = 65510;

// Why the data of a record of `type` (upper case) is refused, or nothing
// for data this check passes on to the library (types it has no table
// for, generic "\#" data, and the fields the library reads strictly).
std::optional<std::string> rdataFieldFault(std::string_view type, const std::vector<MasterToken>& data);

// The data of a location locationFault passed, with each coordinate's
// minutes and seconds written out (0 where omitted). The record library
// keeps the latitude's minutes and seconds for a longitude that omits
// them; BIND reads every omitted field as 0.
std::vector<MasterToken> locationSpelledOut(std::vector<MasterToken> data);

}  // namespace kelvra::zone
