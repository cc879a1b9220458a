/*
 * Plugs the zone code into the account, lifecycle, dns and mail subsystems by filling callback
 * slots that those subsystems own. registerZoneHooks installs the reconcile, zone structure and
 * mail record callbacks and calls registerZoneSyncHooks itself, while registerAccountHooks stands
 * alone. The callbacks mostly adapt argument and result types and pass errors on unchanged.
 */
#include "zone/register.hpp"

#include "account/account.hpp"
#include "dns/replication.hpp"
#include "dns/role.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/mail_gateway.hpp"
#include "zone/accounts.hpp"
#include "zone/provider.hpp"
#include "zone/template.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::zone {

void registerAccountHooks() { account::SetAccountsByName(&accountsByName); }

void registerZoneSyncHooks() {
  dns::ZoneSyncHooks& sync = dns::zoneSyncHooks();
  sync.surface = []() -> base::Result<dns::DNSRole> {
    auto s = dnsSurface();
    if (!s) return base::Fail(s.error());
    return dns::DNSRole{std::move(s->node), std::move(s->dns)};
  };
  // The zone ID is remembered while b still owns the provider, because the return moves it out. A
  // zone without a binding passes null for the binding.
  sync.backend = [](const opreg::Ctx& ctx, std::string_view zone) -> base::Result<std::unique_ptr<dns::Provider>> {
    auto b = providerForZone(ctx, zone);
    if (!b) return base::Fail(b.error());
    rememberZoneID(b->provider.get(), b->binding ? &*b->binding : nullptr);
    return std::move(b->provider);
  };
  // The returned function may run after this call has ended, so it holds its own node, state,
  // domain, accounts and nameservers instead of references. The nameserver set is computed first,
  // since the capture then moves the domain and the accounts away.
  sync.templateFor = [](const state::NodeState& node, const state::DNSState& st,
                        std::string_view zone) -> base::Result<dns::ZoneTemplateFn> {
    auto d = state::LoadDomain(std::string(zone));
    if (!d) return base::Fail(d.error());
    auto accounts = accountsByName();
    if (!accounts) return base::Fail(accounts.error());
    std::vector<std::string> ns = nameserverSet(*d, *accounts, st);
    return dns::ZoneTemplateFn([node, st, d = std::move(*d), accounts = std::move(*accounts), ns](uint32_t serial) {
      return zoneTemplate(node, accounts, st, d, ns, serial);
    });
  };
}

void registerZoneHooks() {
  lifecycle::SetStep(lifecycle::Step::DNSProviders,
                     [](lifecycle::ReconcileInput& in) { return reconcileDNSProviders(in.ctx); });
  dns::ZoneStructureHooks& hooks = dns::zoneStructureHooks();
  hooks.enclosingZone = [](const dns::pdnsClient& c, std::string_view name) { return enclosingZone(&c, name); };
  hooks.applyZoneStructure = [](const opreg::Ctx&, const dns::pdnsClient& c, const state::NodeState& node,
                                const state::DNSState& st, const state::Domain& d,
                                const std::map<std::string, const state::Account*, std::less<>>& byName) {
    // Turns the map of account pointers into a table of copies; null entries are skipped, as there
    // is nothing to copy.
    account::AccountTable accounts;
    for (const auto& [name, a] : byName)
      if (a) accounts.emplace(name, *a);
    return applyZoneStructure(c, node, st, d, accounts);
  };
  registerZoneSyncHooks();
  // The inner call is looked up from this namespace, so it does not reach the mail hook of the
  // same name.
  mail::applyMailZoneRecords = [](const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d) {
    return applyMailZoneRecords(ctx, node, d);
  };
}

}  // namespace kelvra::zone
