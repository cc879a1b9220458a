// What an import checks once the account is restored and the node
// converged: that what the backup held is there and served. Verification
// only reads and never fails as a whole: every problem, a tool's error
// included, is one check row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "imports/check.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::imports {

// What an import left out.
struct verifySwitches {
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
};

// Every row, in order: account, domains, sites (web role), certificates,
// mail, databases, zones, cron, FTP.
std::vector<ImportCheck> verifyImport(opreg::Ctx& ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                                      const std::vector<std::string>& ftp, const std::string& stage,
                                      verifySwitches sw);

std::vector<ImportCheck> verifyAccount(const archive::AccountMeta& meta);
std::vector<ImportCheck> verifyDomains(const state::NodeState& node, const archive::AccountMeta& meta);
std::vector<ImportCheck> verifyCerts(const archive::AccountMeta& meta);
std::vector<ImportCheck> verifyMail(const archive::AccountMeta& meta, const std::string& stage);
std::vector<ImportCheck> verifyDatabases(const archive::AccountMeta& meta, const std::string& stage);
std::vector<ImportCheck> verifyZones(opreg::Ctx& ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                                     const std::string& stage);
std::vector<ImportCheck> verifyCron(const archive::AccountMeta& meta);
std::vector<ImportCheck> verifyFTP(const std::vector<std::string>& ftp);

// The translatable form of a domain or subdomain row the bulk runner
// reports as a reason; nothing for any other row.
std::optional<opreg::Message> checkReason(std::string_view resource, std::string_view name, std::string_view status,
                                          std::string_view detail);

// Files below a directory named cur or new anywhere in the tree.
int64_t countMaildir(const std::string& dir);
struct served {
  int64_t count = 0;
  bool answered = false;
};
// The messages the mail server counts in every folder of the mailbox.
served dovecotMessages(std::string_view address);
// The messages of the backup's copy of a maildir (relative to the stage).
int64_t stagedMessages(const std::string& stage, const std::string& maildir);
struct tableCounts {
  int64_t total = 0;
  std::set<std::string> empty;
};
// The rows of every base table of the database.
base::Result<tableCounts> tableRows(std::string_view database);
// The tables a dump inserts rows into, sorted, each once.
std::vector<std::string> dumpTablesWithRows(const std::string& path);

}  // namespace kelvra::imports
