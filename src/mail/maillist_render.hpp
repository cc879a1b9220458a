// What every mail reconcile makes of the mailing-list rows: each list's
// directory tree and mlmmj control files, and the two Postfix tables that
// rewrite a list address onto <next hop>@localhost.mlmmj and route that onto
// the pipe transport `mlmmj`. Control files mlmmj or an administrator add
// are left alone; only the files named here are written or removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

struct mlmmjList {
  std::string Address;
  std::string Local;
  std::string Domain;
  std::string Account;
  std::string Policy;
  std::string Prefix;
  std::vector<std::string> Mods;
  bool Digest = false;
  int64_t Interval = 0;
  bool Active = false;
  std::string Dir;
};

struct ListMaps {
  std::string virtualTable;
  std::string transportTable;
};

// Every row, in ascending order of address; rows with fewer than ten fields
// are skipped.
base::Result<std::vector<mlmmjList>> loadMailLists();
// One list's control files: value files written when changed, flag files
// created when missing, the rest removed.
base::Error renderListControl(const mlmmjList& list);
// The alias and transport tables of the active lists.
ListMaps renderListMaps(const std::vector<mlmmjList>& lists);
// Removes a file; one that is not there is no error.
base::Error removeIfPresent(const std::string& path);
// Renders every list and both tables, compiling a table whose text changed.
// Whether either table changed.
base::Result<bool> reconcileMailLists(const opreg::Ctx& ctx);
// Where mlmmj hands its list mail to Postfix: the relay door while it is in
// force (webmail_forward.hpp), else the loopback's port 25, which delivers
// to the node's own mailboxes only. Set by the mail reconcile before it
// renders the lists, under the node write lock.
struct ListRelay {
  std::string host = "127.0.0.1";
  int64_t port = 25;
};
ListRelay& listRelay();

}  // namespace kelvra::mail
