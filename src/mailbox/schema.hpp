// The shape of the mail database and the ensure step that creates or
// upgrades it, in both engines, with the read-only login `kelvra_mail` the
// mail daemons read it through. The step is idempotent: tables and columns
// missing are added, collations aligned (customer engine), the spam-action
// constraint renewed (node store), the retired sso_tokens dropped, and the
// login's password and rights set again. It renames nothing and drops
// nothing else.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::mailbox {

// mailStoreEnsure on the node store backend, else mailDBEnsureMySQL.
// `progress` (may be empty) receives the lines of the node store's grants
// (another role's rights on kelvra_mail revoked); its installation's lines
// are dropped.
base::Error mailDBEnsure(const std::function<void(const std::string&)>& progress = {});
base::Error mailStoreEnsure(const std::function<void(const std::string&)>& progress = {});
base::Error mailDBEnsureMySQL();
// Customer engine: every table converted to the collation of `mailboxes`,
// then the spam columns added where missing, in list order: one read of the
// catalogue and at most one batch.
base::Error mailAlignTables();

// The statement lists as they are run (node store: 30, customer engine: 9).
std::vector<std::string> mailStoreStatements();
std::vector<std::string> mailEngineStatements();

// The node store migration copies the tables of dbserver::mailStoreTables.

}  // namespace kelvra::mailbox
