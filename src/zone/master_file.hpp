// The text layer of an RFC 1035 master file, read as BIND's loader reads
// it: comments, quoted strings, parentheses across lines, directives in any
// letter case, owner, TTL and class in either order, and TTLs in units
// ("1w2d"). Each record comes out with its owner made absolute and its data
// as one line of presentation text, for the DNS library to read the data.
//
// What the loader refuses is refused here, at the first fault, with the line
// and the reason: a label over 63 octets, a name over 255, an empty label, a
// TTL that is not a number or a unit form, a class other than IN (by name or
// as "CLASS1"), an unknown directive or type ("TYPE65536" included), a
// backslash that escapes the end of a line, unbalanced quotes or
// parentheses, generic data ("\# <length> <hex>") whose hex or length is
// wrong, and the data faults of rdata_fields.hpp (numbers past their field,
// bad hex and base64, strings past 255 octets, data past a record's room).
// Control characters inside the data are kept as their decimal escapes.
//
// TTLs: a record without one takes $TTL, else the last one stated (RFC 1035
// §5.1); an SOA with neither takes its own minimum field, as the loader does;
// a record with nothing to inherit gets 3600. A TTL of 2^31 or more is read
// as 0 (RFC 2181 §8); one above 2^32 - 1 is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::zone {

struct MasterRecord {
  int Line = 0;        // where the record starts
  std::string Origin;  // the origin in force, absolute
  std::string Owner;   // absolute, escapes as written
  uint32_t TTL = 0;
  std::string Type;  // the mnemonic in upper case
  std::string Data;  // the data fields, quoted ones quoted again, joined by single spaces
  size_t Fields = 0;  // how many data fields Data holds
};

// What the record handler says: go on, stop, or refuse the record (the
// error's text becomes the reason on the record's line).
using MasterRecordFn = std::function<base::Result<bool>(MasterRecord&&)>;

// Reads `text` under the absolute origin `origin` and hands each record to
// fn in file order until it returns false. The first fault, the handler's
// too, as "<name>:<line>: <reason>". $INCLUDE is not allowed and $GENERATE
// is not supported.
base::Error eachMasterRecord(std::string_view text, std::string_view origin, std::string_view name,
                             const MasterRecordFn& fn);

// Why the loader refuses `data` as the data of one record of `type` (upper
// case) written on one line of a zone file, or nothing when this reader
// takes it: the faults of rdata_fields.hpp and of generic data.
std::optional<std::string> masterDataFault(std::string_view type, std::string_view data);

// A TTL as the loader reads one: digits, or digits with a unit (w, d, h, m,
// s, any case) in each part; false when it is neither or above 2^32 - 1.
bool parseMasterTTL(std::string_view text, uint32_t& out);

}  // namespace kelvra::zone
