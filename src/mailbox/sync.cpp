/*
 * Brings domains and alias_domains in line with the node state in two phases: upsert what is
 * wanted while noting the names, then read both tables back and delete the rows whose names were
 * not noted. If the first batch or a read fails, it returns before any domain or alias row is
 * deleted.
 */
#include "mailbox/sync.hpp"

#include <unordered_set>

#include "base/fmt.hpp"
#include "mailbox/maildb.hpp"

namespace kelvra::mailbox {

base::Error mailSync(const std::vector<state::Domain>& domains,
                     const std::map<std::string, const state::Account*, std::less<>>& accounts) {
  std::vector<std::string> first;
  std::unordered_set<std::string> wantedDomains, wantedAliases;
  for (const state::Domain& d : domains) {
    // A domain skipped here is missing from wantedDomains, so its row and those of its aliases are
    // deleted in the second phase. An empty domain list therefore clears both tables.
    if (d.Mail != "local") continue;
    auto acct = accounts.find(d.Account);
    if (acct == accounts.end() || !acct->second) continue;
    // Any state other than active gives 0: the rows stay but are switched off.
    int active = acct->second->State == "active" ? 1 : 0;
    std::string name = mailStr(d.Name), owner = mailStr(d.Account), flag = std::to_string(active);
    wantedDomains.insert(d.Name);
    first.push_back(mailUpsert("domains", {"domain", "account", "active"}, {name, owner, flag}, {"domain"},
                               {"account", "active"}));
    for (const char* t : {"mailboxes", "aliases", "autoresponders", "mailinglists"})
      first.push_back(base::Sprintf("UPDATE %s SET active=%d WHERE domain=%s;", t, active, name));
    for (const state::DomainAlias& a : d.Aliases) {
      // An unset Mail lets the alias take mail; only an explicit false leaves it out.
      if (a.Mail.has_value() && !*a.Mail) continue;
      wantedAliases.insert(a.Name);
      first.push_back(mailUpsert("alias_domains", {"alias", "domain", "account", "active"},
                                 {mailStr(a.Name), name, owner, flag}, {"alias"}, {"domain", "account", "active"}));
    }
    if (active == 0) first.push_back(base::Sprintf("DELETE FROM sso_master_users WHERE account=%s;", owner));
  }
  if (base::Error err = mailExecAll(first)) return err;

  std::vector<std::string> second;
  auto have = mailRows("SELECT domain FROM domains;");
  if (!have) return have.error();
  for (const auto& r : *have)
    if (!wantedDomains.contains(r[0])) second.push_back(base::Sprintf("DELETE FROM domains WHERE domain=%s;", mailStr(r[0])));
  auto aliases = mailRows("SELECT alias FROM alias_domains;");
  if (!aliases) return aliases.error();
  for (const auto& r : *aliases)
    if (!wantedAliases.contains(r[0]))
      second.push_back(base::Sprintf("DELETE FROM alias_domains WHERE alias=%s;", mailStr(r[0])));
  return mailExecAll(second);
}

}  // namespace kelvra::mailbox
