// The node store in the node backup: plain SQL dumps of the node's own
// databases (kelvra_mail, kelvra_dns) written into a fixed directory that
// the node backup carries with the rest of /var/lib/kelvra.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// /var/lib/kelvra/backup/node/store
std::string storeDumpDir();

// The node backup's step. Nothing happens unless the node serves from the
// node store; a dry run only says where the dumps would go. Each database
// of the node's roles is dumped by pg_dump (--clean --if-exists --no-owner
// --no-privileges) into "<database>.sql", mode 0600, in the dump directory
// (mode 0700). The first failing database ends the step; files already
// written stay.
base::Error dumpNodeStore(const opreg::Ctx& ctx, const state::NodeState& node, bool dryRun);

}  // namespace kelvra::dbserver
