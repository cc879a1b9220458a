/*
 * Flattens websites, aliases and account-bound zones into one list of normalized holders, then
 * finds by suffix matching which of them a name falls under. RefuseForeignName drives the whole
 * path: it reads a fresh list, lets ForeignHolder pick a conflicting entry and words the refusal
 * through ForeignReason. The lookups work on a list the caller passes in, so several questions can
 * be put to one snapshot.
 */
#include "state/names.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"

namespace kelvra::state {

namespace {

// Both sides of a comparison have to pass through here, because the matching below is bytewise.
// Only one dot goes: "Carol.Test." becomes "carol.test".
std::string normal(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ascii::ToLower(name);
}

// Whether `name` equals `held` or lies below it.
bool atOrBelow(std::string_view name, std::string_view held) {
  // The length test keeps the index below from underflowing, and the dot test keeps matches on
  // whole labels: "xali.test" ends with "ali.test", but the byte before it is "x", so it is no
  // child.
  if (name.size() == held.size()) return name == held;
  return name.size() > held.size() && name.ends_with(held) && name[name.size() - held.size() - 1] == '.';
}

}  // namespace

const std::vector<std::string_view>& PublishedLabels() {
  static const std::vector<std::string_view> labels = {"www", "mail", "webmail", "mta-sts"};
  return labels;
}

base::Result<std::vector<NameHolder>> ListNameHolders() {
  auto domains = ListDomains();
  if (!domains) return base::Fail(domains.error());
  auto zones = ListDNSZones();
  if (!zones) return base::Fail(zones.error());
  std::vector<NameHolder> out;
  for (const Domain& d : *domains) {
    const std::string site = normal(d.Name);
    // One name can enter the list more than once, for instance as a website and as a zone, so
    // lookups must expect several holders.
    out.push_back({site, d.Account, "website", site});
    for (const DomainAlias& a : d.Aliases) out.push_back({normal(a.Name), d.Account, "alias", site});
  }
  for (const DNSZone& z : *zones)
    if (!z.Account.empty()) out.push_back({normal(z.Zone), z.Account, "zone", normal(z.Zone)});
  return out;
}

// The pointers refer into `holders`, which must outlive the result and stay unmodified.
std::vector<const NameHolder*> GoverningHolders(std::string_view name, const std::vector<NameHolder>& holders) {
  const std::string n = normal(name);
  std::vector<const NameHolder*> out;
  size_t nearest = 0;
  for (const NameHolder& h : holders) {
    if (h.Name.empty() || !atOrBelow(n, h.Name) || h.Name.size() < nearest) continue;
    if (h.Name.size() > nearest) out.clear();
    nearest = h.Name.size();
    out.push_back(&h);
  }
  return out;
}

std::optional<NameHolder> ForeignHolder(std::string_view name, std::string_view account,
                                        const std::vector<NameHolder>& holders) {
  // One governing holder of another account is enough, even when `account` holds the same name
  // too.
  for (const NameHolder* h : GoverningHolders(name, holders))
    if (h->Account != account) return *h;
  const std::string n = normal(name);
  for (std::string_view label : PublishedLabels()) {
    const std::string published = std::string(label) + "." + n;
    // Published names are matched exactly, so a holder above or below one does not count here.
    for (const NameHolder& h : holders)
      if (h.Name == published && h.Account != account) return h;
  }
  return std::nullopt;
}

bool HeldBy(std::string_view name, std::string_view account, const std::vector<NameHolder>& holders) {
  std::vector<const NameHolder*> gov = GoverningHolders(name, holders);
  // Without this check an unheld name would pass the loop and count as held by everyone.
  if (gov.empty()) return false;
  for (const NameHolder* h : gov)
    if (h->Account != account) return false;
  return true;
}

std::string ForeignKindText(const NameHolder& h) {
  if (h.Kind == "alias") return "an alias of a website of another account";
  if (h.Kind == "zone") return "a DNS zone of another account";
  return "a website of another account";
}

std::string ForeignReason(std::string_view name, const NameHolder& h) {
  const std::string n = normal(name);
  // Equality goes first because atOrBelow is true for equal names as well.
  if (h.Name == n) return base::Sprintf("%s is already %s", n, ForeignKindText(h));
  if (atOrBelow(n, h.Name)) return base::Sprintf("%s lies inside %s, %s", n, h.Name, ForeignKindText(h));
  return base::Sprintf("%s would publish %s, %s", n, h.Name, ForeignKindText(h));
}

base::Error RefuseForeignName(const opreg::Ctx& ctx, std::string_view field, std::string_view name,
                              std::string_view account, bool allow) {
  // Runs before any lookup, so a user passing the override is refused even for a free name.
  if (allow && IsUserActor(ctx.Actor))
    return opreg::Fail("forbidden", "allow_foreign_parent",
                       "only an administrator can place a name inside the names of another account");
  auto holders = ListNameHolders();
  if (!holders) return holders.error();
  auto other = ForeignHolder(name, account, *holders);
  if (!other) return nullptr;
  const std::string reason = ForeignReason(name, *other);
  if (allow) {
    ctx.Warnf("[kelvra] warning: %s; allowed by --allow-foreign-parent", reason);
    return nullptr;
  }
  return opreg::Fail("conflict", std::string(field),
                     reason + "; an administrator can allow it with --allow-foreign-parent");
}

}  // namespace kelvra::state
