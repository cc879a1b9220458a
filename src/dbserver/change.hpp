// A series change or an engine switch, from the moment the running engine is
// stopped: the data directory moved aside, the change recorded, and, when a
// later step fails, the engine put back as it was (its record, its data
// directory, its packages) and running again, with the failure saying so.
//
// Callers hold the node write lock.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/db.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// Moves a data directory to `to`: a rename where it can, or, where that
// cannot cross file systems (a data directory on a file system of its own,
// an overlay's lower layer), a copy of the tree with its owners, modes and
// holes followed by removing what was copied; a mount point stays, emptied.
// A copy that fails removes what it made and leaves `from` as it was.
base::Error moveDataDir(const std::string& from, const std::string& to);

class engineChange {
 public:
  // Taken right before the engine is stopped: `node` is the record the
  // operation changes, as it still stands; `dataDir` the running data
  // directory (a node path).
  engineChange(const opreg::Ctx& ctx, state::NodeState& node, std::string dataDir);

  // Stops the running engine.
  base::Error stop();
  // Moves the data directory aside to `kept` (a path under paths::At).
  base::Error moveAside(const std::string& kept);
  // Saves the changed record: from here on a failure puts the old engine
  // back through a fresh install of it.
  base::Error record();
  // `err`, after putting the engine back: "…; <label> was put back as it was
  // and is running", or what failed while putting it back and where the
  // data directory is.
  base::Error undo(base::Error err);

 private:
  const opreg::Ctx& ctx_;
  state::NodeState& node_;
  state::NodeState before_;
  state::DBEngineSpec spec_;
  std::string dataDir_;
  std::string kept_;
  bool stopped_ = false;
  bool recorded_ = false;
};

}  // namespace kelvra::dbserver
