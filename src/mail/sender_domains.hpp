// The domains each hosting account speaks for. Mail that a login or a local
// process of an account sends is signed, and its envelope allowed, only for
// these: the account's own domains and their alias names (an alias counts
// whatever its mail setting, since the account owns the name either way).
// Postfix holds what an account's processes hand to sendmail to them, and
// Rspamd's rule module signs and checks the header From by them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "state/domain.hpp"

namespace kelvra::mail {

// The milter daemon name Postfix's cleanup gives mail that local users hand
// to sendmail (master.cf), by which the rule module tells it from mail that
// arrived over SMTP.
inline constexpr const char* kSendmailTag = "kelvra-sendmail";
// The milter daemon name of the relay door's smtpd (master.cf), by which the
// rule module knows the list manager's mail.
inline constexpr const char* kListDoorTag = "kelvra-lists";
// The header cleanup puts first on mail handed to sendmail, with the uid
// that queued it (from pickup's Received line, which the milter never
// sees); cleanup drops it from whatever else brings it along.
inline constexpr const char* kQueuedByHeader = "X-Kelvra-Queued-By";

// One domain and the account it belongs to, for the rule module.
struct domainOwner {
  std::string Domain;
  std::string Account;
};
KV_RECORD(domainOwner, KV_FIELD(Domain, R"(json:"Domain")"), KV_FIELD(Account, R"(json:"Account")"));

// Account name to its domains (lower case, sorted, no duplicates). A domain
// without an account speaks for nobody.
std::map<std::string, std::vector<std::string>> accountDomains(const std::vector<state::Domain>& domains);

// The same as one list of domains and owners, in domain order.
std::vector<domainOwner> domainOwners(const std::map<std::string, std::vector<std::string>>& byAccount);

// The envelope senders an account's unix user may give, in the forms of
// Postfix's login sender tables: its own name, bare (what sendmail uses
// without -f, before Postfix adds the host name) and at the host name, the
// null sender "<>" (Sieve's vacation replies and bounces) and "@" followed
// by each of its domains (any address there).
std::vector<std::string> localSenders(const std::string& hostname, const std::string& account,
                                      const std::vector<std::string>& domains);
// Whether `sender` (an address, a bare name, or empty or "<>" for the null
// sender) is one of these, letters compared in lower case.
bool senderAllowed(const std::vector<std::string>& allowed, std::string_view sender);

// Postfix's local_login_sender_maps table: for each account, its
// localSenders. Root and Postfix come before it in main.cf, every other
// local user after it (ownSendersTable).
std::string localSendersTable(const std::string& hostname, const std::vector<std::string>& accounts,
                              const std::map<std::string, std::vector<std::string>>& byAccount);
// The last local_login_sender_maps table, a regexp table: any other login
// (a daemon's user, nobody) its own name, bare and at the host name.
std::string ownSendersTable(const std::string& hostname);

}  // namespace kelvra::mail
