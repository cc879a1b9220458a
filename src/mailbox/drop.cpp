/*
 * Deletes rows by domain or by account, one mailExec call for each statement, and stops at the
 * first error. The account drop matches one column throughout, while the domain drop needs
 * statements of its own for alias_domains, which can name the domain in two columns, and for
 * sso_master_users, matched by address.
 */
#include "mailbox/drop.hpp"

#include <string>

#include "base/fmt.hpp"
#include "mailbox/maildb.hpp"

namespace kelvra::mailbox {

base::Error mailDropDomain(std::string_view domain) {
  // Quoted once as a literal; the table names come from the fixed list.
  std::string d = mailStr(domain);
  for (const char* t : {"mailboxes", "aliases", "autoresponders", "sender_rules", "domains"})
    if (base::Error err = mailExec(base::Sprintf("DELETE FROM %s WHERE domain=%s;", t, d))) return err;
  if (base::Error err = mailExec(base::Sprintf("DELETE FROM alias_domains WHERE domain=%s OR alias=%s;", d, d)))
    return err;
  // "%@<domain>": every address at the domain, none at a domain whose name
  // merely ends the same way.
  return mailExec(base::Sprintf("DELETE FROM sso_master_users WHERE email LIKE %s;",
                                mailStr("%@" + std::string(domain))));
}

base::Error mailDropAccount(std::string_view account) {
  std::string a = mailStr(account);
  for (const char* t :
       {"mailboxes", "aliases", "autoresponders", "sender_rules", "sso_master_users", "domains", "alias_domains"})
    if (base::Error err = mailExec(base::Sprintf("DELETE FROM %s WHERE account=%s;", t, a))) return err;
  return {};
}

}  // namespace kelvra::mailbox
