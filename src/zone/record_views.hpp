// The record rows of a zone, shared by the zone detail and the record
// operations: one row per record, sets in name and type order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "db/listtype.hpp"
#include "dns/model.hpp"

namespace kelvra::zone {

struct DNSRecordView {
  std::string Name;  // owner without the trailing dot
  int64_t TTL = 0;
  std::string Type;
  std::string Content;
  bool Disabled = false;
  bool Proxied = false;
  // The codes of the blocking findings an override let through (record
  // operations only).
  std::vector<std::string> Overridden;
};
KV_RECORD(DNSRecordView, KV_FIELD(Name, R"~(json:"name")~"), KV_FIELD(TTL, R"~(json:"ttl")~"),
          KV_FIELD(Type, R"~(json:"type")~"), KV_FIELD(Content, R"~(json:"content")~"),
          KV_FIELD(Disabled, R"~(json:"disabled")~"), KV_FIELD(Proxied, R"~(json:"proxied,omitempty")~"),
          KV_FIELD(Overridden, R"~(json:"overridden,omitempty")~"));

struct DNSRecordList : std::vector<DNSRecordView> {
  // The NAME/TTL/TYPE/CONTENT table; the header also for no rows.
  std::string Text() const;
};

// The rows of the sets, which are sorted in place by name, then type (byte
// order, names as stored); records keep their order within a set.
DNSRecordList recordViews(std::vector<dns::RRSet>& sets);

}  // namespace kelvra::zone

KV_LIST(kelvra::zone::DNSRecordList, "DNSRecordList")
