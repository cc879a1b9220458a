// Whose share of the node's spool a queued message counts in.
//
// Each party (a reseller and the accounts she owns, or an account of her
// own: accountParty) may hold its share of the node's spool in mail
// waiting in Postfix's queue; the mail door refuses a party's mail past
// it. A message counts by what Postfix itself recorded of where it came
// from, never by its envelope sender, which any client writes:
//   - posted by a local uid (sendmail, so the mail door too): that uid's
//     account;
//   - else submitted by a login: the account of the login's domain;
//   - else (mail that arrived for local delivery, from outside or as a
//     bounce): the accounts of the recipients it still waits for, as first
//     addressed, each recipient holding an equal part of the message. Who
//     writes to a mailbox chooses to, not the account: what was delivered
//     holds nothing, and a message for many holds no more than itself.
// What none of them names (root's and the node's own mail, mail a neighbour
// relays to an outside recipient, a recipient of no account's) counts for no
// account, nor does a message still arriving (its client may keep it
// arriving as long as it likes: only what Postfix took counts). The null
// sender counts like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// One queued message, as Postfix recorded where it came from.
struct queuedMessage {
  int64_t size = 0;
  int64_t uid = -1;   // the local user that posted it, -1 for none
  std::string login;  // the login that submitted it
  std::vector<std::string> recipients;  // still waiting, as first addressed
};

// What names a message's holders.
struct spoolNames {
  // The account of a uid, "" for a uid that is none.
  std::function<std::string(int64_t uid)> accountOfUID;
  // The account of each mail domain and domain alias, in lower case.
  std::map<std::string, std::string> accountOfDomain;
  // The node's host name in lower case: "<account>@<host name>" is hers.
  std::string hostname;
  // Whether a name is an account's.
  std::function<bool(const std::string& name)> isAccount;
};

// The names as the node's records hold them now: its domains and their
// accounts, its host name, its accounts and their uids (each looked up once).
base::Result<spoolNames> nodeSpoolNames(const state::NodeState& node);

// The account an address belongs to on this node: a hosted domain's, or an
// account's own name at the host name (Postfix's recipient delimiter and
// what follows it aside); "" for none. A login's account is its address's.
std::string accountOfAddress(std::string_view address, const spoolNames& names);

// The accounts a message counts for, sorted, each once, with the bytes of
// it each holds.
std::vector<std::pair<std::string, int64_t>> spoolHolders(const queuedMessage& m, const spoolNames& names);

// The bytes each party holds in the queue, by spoolHolders and `partyOf`.
std::map<std::string, int64_t> spoolByParty(const std::vector<queuedMessage>& queue, const spoolNames& names,
                                            const std::function<std::string(const std::string& account)>& partyOf);

// The party an account's share of the node's shared things belongs to: the
// reseller that owns it, else the account itself (state::ShareParty).
std::string accountParty(const std::string& account);

}  // namespace kelvra::mail
