/*
 * Collects what still depends on a role and words the refusal when a profile switch would take
 * that role away. bindingsForRole picks a source by role name and turns each entry into a
 * ProfileBinding that carries a ready command in Release. A failed read of domains, databases,
 * zones or FTP logins comes back as an error, because an empty list would read as nothing standing
 * in the way. blockedByBindings groups the collected bindings by role and prints them through
 * String(), with andList and countByKind supplying the phrases.
 */
#include "profile/bindings.hpp"

#include <algorithm>
#include <map>

#include "backup/repository.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dns/api.hpp"
#include "dns/status.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "state/ftp.hpp"

namespace kelvra::profile {

namespace {

// The release argument is a command prefix and has to end in a space, since the name is appended
// directly: "kelvctl ftp delete " and "upload" give "kelvctl ftp delete upload".
ProfileBinding binding(const std::string& role, const char* kind, std::string name, std::string account,
                       const std::string& release) {
  return ProfileBinding{.Role = role, .Kind = kind, .Name = name, .Account = std::move(account),
                        .Release = release + name};
}

// With localMailOnly a domain counts only when its Mail is exactly "local"; an empty value or
// "remote" is passed over. The same records thus serve both the web role and the mail role.
base::Result<std::vector<ProfileBinding>> domainBindings(const std::string& role, bool localMailOnly,
                                                         const std::string& release) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  std::vector<ProfileBinding> out;
  for (const state::Domain& d : *domains)
    if (!localMailOnly || d.Mail == "local") out.push_back(binding(role, "domain", d.Name, d.Account, release));
  return out;
}

}  // namespace

std::string ProfileBinding::String() const {
  // The account is joined to the name before padding, so the pair shares the 38-wide column and
  // the commands line up with or without an account.
  const std::string name = Account.empty() ? Name : base::Sprintf("%s (account %s)", Name, Account);
  return base::Sprintf("%-9s %-8s %-38s %s", Role, Kind, name, Release);
}

base::Result<std::vector<ProfileBinding>> bindingsForRole(const state::NodeState& node, const std::string& role) {
  if (role == "web") return domainBindings(role, false, "kelvctl domain delete ");
  if (role == "mail") {
    auto out = domainBindings(role, true, "kelvctl mail disable ");
    if (!out) return out;
    auto rows = mailbox::mailRows("SELECT email, account FROM mailboxes ORDER BY email;");
    if (!rows) {
      // One local mail domain is already enough to block the switch, so the incomplete list is
      // returned. With no domain found, an empty answer would look as if the role were free, hence
      // the error.
      if (!out->empty()) return out;
      return base::Fail(base::Errorf(
          "the mail database could not be read (%w) — this node's mailboxes cannot be counted, so the switch is refused",
          rows.error()));
    }
    for (const std::vector<std::string>& row : *rows) {
      if (row.empty()) continue;
      out->push_back(binding(role, "mailbox", row[0], row.size() > 1 ? row[1] : "", "kelvctl mailbox delete "));
    }
    return out;
  }
  if (role == "db") {
    auto list = db::dbList();
    if (!list)
      return base::Fail(base::Errorf("the database server could not be asked what it holds (%w) — the switch is refused",
                                     list.error()));
    std::vector<db::DBView> dbs(list->begin(), list->end());
    std::sort(dbs.begin(), dbs.end(), [](const db::DBView& a, const db::DBView& b) { return a.Name < b.Name; });
    std::vector<ProfileBinding> out;
    for (const db::DBView& d : dbs) out.push_back(binding(role, "database", d.Name, d.Account, "kelvctl db delete "));
    return out;
  }
  if (role == "dns") {
    auto dnsRole = dns::requireDNSRole();
    if (!dnsRole) return std::vector<ProfileBinding>{};
    auto api = dns::pdnsAPI(dnsRole->dns);
    if (!api)
      return base::Fail(base::Errorf(
          "the nameserver's API could not be reached (%w) — its zones cannot be listed, so the switch is refused",
          api.error()));
    auto zones = api->listZones();
    if (!zones)
      return base::Fail(
          base::Errorf("the zone list could not be read (%w) — the switch is refused rather than guessed at", zones.error()));
    std::vector<ProfileBinding> out;
    for (const dns::pdnsZone& z : *zones) {
      std::string name = z.Name;
      // A zone listed as "a.test." is shown and released as "a.test"; only one final dot is taken
      // off.
      if (name.ends_with('.')) name.pop_back();
      out.push_back(binding(role, "zone", name, "", "kelvctl dns zone delete "));
    }
    return out;
  }
  if (role == "ftp") {
    auto logins = state::ListFTPAccounts();
    if (!logins) return base::Fail(logins.error());
    std::vector<ProfileBinding> out;
    for (const state::FtpAccount& f : *logins) out.push_back(binding(role, "ftp-login", f.Login, f.Account, "kelvctl ftp delete "));
    return out;
  }
  if (role == "backup") {
    const state::BackupConfig& b = node.Backup;
    if (b.Target.empty() || b.Repo.empty()) return std::vector<ProfileBinding>{};
    // A repository address that cannot be built still counts as a binding: the target stands in
    // for the name, as in "s3 (not fully configured)".
    auto repo = backup::Repository(b);
    return std::vector<ProfileBinding>{
        ProfileBinding{.Role = role, .Kind = "repository",
                       .Name = repo ? *repo : b.Target + " (not fully configured)",
                       .Release = "kelvctl role remove backup — the snapshots themselves are never deleted"}};
  }
  // A role without a branch above, such as "php", has nothing bound to it and so blocks nothing.
  return std::vector<ProfileBinding>{};
}

std::string andList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = items[0];
  // For dns, mail, web: i = 1 is not the last item and adds ", mail"; i = 2 is and adds " and
  // web".
  for (size_t i = 1; i < items.size(); i++) out += (i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

std::string countByKind(const std::vector<ProfileBinding>& bindings) {
  std::map<std::string, int64_t> counts;
  for (const ProfileBinding& b : bindings) counts[b.Kind]++;
  std::string out;
  for (const auto& [kind, n] : counts) out += (out.empty() ? "" : ", ") + base::Sprintf("%d %s", n, kind);
  return out + " in total";
}

base::Error blockedByBindings(const std::string& profile, const std::vector<ProfileBinding>& blocking) {
  // The sorted map gives the opening sentence and the blocks below it the same role order, while
  // bindings within a role keep the order they came in.
  std::map<std::string, std::vector<ProfileBinding>> byRole;
  for (const ProfileBinding& b : blocking) byRole[b.Role].push_back(b);
  std::vector<std::string> roles;
  for (const auto& [role, _] : byRole) roles.push_back(role);
  std::string text = base::Sprintf(
      "switching to profile %s would take the %s role(s) off this node, and %d binding(s) still need %s:\n", profile,
      andList(roles), static_cast<int64_t>(blocking.size()), roles.size() == 1 ? "it" : "them");
  for (const auto& [role, list] : byRole) {
    // The counter starts afresh for each role and is compared before it is raised, so three of
    // each kind are printed. Two domains and four mailboxes give five lines and "1 more".
    std::map<std::string, int> shown;
    int64_t written = 0;
    for (const ProfileBinding& b : list) {
      if (shown[b.Kind]++ >= 3) continue;
      text += "  " + b.String() + "\n";
      ++written;
    }
    // The bracketed counts cover the role's whole list, not just the lines held back.
    if (written < static_cast<int64_t>(list.size()))
      text += base::Sprintf("  %-9s … and %d more (%s)\n", role, static_cast<int64_t>(list.size()) - written,
                            countByKind(list));
  }
  text +=
      "\nMove them to another node first — that is what the panel's service bindings are for, and it keeps the data — "
      "or free them with the commands above, or pick a profile that keeps the role. Nothing on this node was changed.";
  return opreg::Fail("profile_bindings", "profile", text);
}

}  // namespace kelvra::profile
