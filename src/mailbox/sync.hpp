// Carrying the node state into the mail database: which domains deliver
// here, which of their alias names take mail, and which rows are active
// (following the account that owns the domain). Runs in every mail
// reconcile, right after the ensure step.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"

namespace kelvra::mailbox {

// One batch of upserts and flag updates for every locally delivering domain
// whose account exists (in the given order), then one query each of
// `domains` and `alias_domains` and one batch deleting what is no longer
// wanted. At most two batch processes and two queries whatever the size.
// sender_rules is never touched; rows of a domain that is not processed keep
// their flags. A suspended account's sign-on logins are deleted.
base::Error mailSync(const std::vector<state::Domain>& domains,
                     const std::map<std::string, const state::Account*, std::less<>>& accounts);

}  // namespace kelvra::mailbox
