// Per-zone serial settings of the local server: SOA-EDIT-API on every zone,
// SOA-EDIT on signed ones, and lifting a serial past the secondaries' copies.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "dns/api.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"

namespace kelvra::dns {

// Problems are warnings.
void ensureSOAEditAPI(const opreg::Ctx& ctx, const pdnsClient& client, std::string_view zone);
void setSignedSOAEdit(const opreg::Ctx& ctx, const pdnsClient& client, std::string_view zone);
// Whether the serial was raised. A NOTIFY that fails after the raise is a
// warning: the serial stands, and the secondaries find it at their next
// refresh.
base::Result<bool> repairSerial(const opreg::Ctx& ctx, const pdnsClient& client, const state::DNSState& st,
                                std::string_view zone);

}  // namespace kelvra::dns
