// The local PowerDNS server as a zone backend, over its HTTP API client.
// One value is made per resolution; it keeps nothing between calls.
#pragma once

#include "dns/api.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

class powerdnsProvider : public dns::Provider {
 public:
  powerdnsProvider(const opreg::Ctx& ctx, dns::pdnsClient c, state::NodeState node, state::DNSState st)
      : ctx_(ctx), c_(std::move(c)), node_(std::move(node)), dns_(std::move(st)) {}

  base::Result<void> Apply(std::string_view zone, const std::vector<dns::RRSet>& sets) override;
  base::Result<dns::Zone> CreateZone(const dns::NewZone& z) override;
  base::Result<dns::DNSSECState> DNSSEC(std::string_view zone) override;
  // The state as far as it could be read, and what stopped the read: the
  // keys stay when only the DS export failed.
  base::Error readDNSSEC(std::string_view zone, dns::DNSSECState& st);
  base::Result<void> DeleteZone(std::string_view zone) override;
  base::Result<std::string> Export(std::string_view zone) override;
  base::Result<dns::Zone> GetZone(std::string_view zone) override;
  base::Result<std::vector<dns::Zone>> ListZones() override;
  bool ManagesApex() const override { return false; }
  std::string Name() const override { return "powerdns"; }
  base::Result<void> Notify(std::string_view zone) override;
  base::Result<dns::DNSSECState> SetDNSSEC(std::string_view zone, bool on, bool nsec3) override;
  bool SupportsNotify() const override { return true; }
  bool SupportsProxied() const override { return false; }
  // False on any failure of the read, an unreachable server included.
  base::Result<bool> ZoneExists(std::string_view zone) override;

  const dns::pdnsClient& client() const { return c_; }

 private:
  const opreg::Ctx& ctx_;
  dns::pdnsClient c_;
  state::NodeState node_;
  state::DNSState dns_;
};

// The body of a new zone on the local server.
dns::pdnsZone newPowerDNSZone(const dns::NewZone& z, const state::DNSState& st);

}  // namespace kelvra::zone
