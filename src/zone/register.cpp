#include "zone/register.hpp"

#include "account/account.hpp"
#include "dns/role.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_gateway.hpp"
#include "zone/accounts.hpp"
#include "zone/provider.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::zone {

void registerAccountHooks() { account::SetAccountsByName(&accountsByName); }

void registerZoneHooks() {
  lifecycle::SetStep(lifecycle::Step::DNSProviders,
                     [](lifecycle::ReconcileInput& in) { return reconcileDNSProviders(in.ctx); });
  dns::ZoneStructureHooks& hooks = dns::zoneStructureHooks();
  hooks.enclosingZone = [](const dns::pdnsClient& c, std::string_view name) { return enclosingZone(&c, name); };
  hooks.applyZoneStructure = [](const opreg::Ctx&, const dns::pdnsClient& c, const state::NodeState& node,
                                const state::DNSState& st, const state::Domain& d,
                                const std::map<std::string, const state::Account*, std::less<>>& byName) {
    account::AccountTable accounts;
    for (const auto& [name, a] : byName)
      if (a) accounts.emplace(name, *a);
    return applyZoneStructure(c, node, st, d, accounts);
  };
  mail::applyMailZoneRecords = [](const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d) {
    return applyMailZoneRecords(ctx, node, d);
  };
}

}  // namespace kelvra::zone
