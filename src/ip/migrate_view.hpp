// What every address-migration operation answers: the record with its phase,
// the step to run next and what blocks it, the sites on each address, and the
// checklist of what only the network's owner can do; and its text form.
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"
#include "ip/ladder.hpp"
#include "ip/migration.hpp"
#include "opreg/message.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::ip {

struct IPMigrationView {
  IPMigration Migration;
  std::string Phase;
  std::string Next;
  std::vector<std::string> Blocked;
  std::vector<opreg::Message> Checklist;
  std::vector<std::string> ServingOld;
  std::vector<std::string> ServingNew;

  std::string Text() const;
};
KV_RECORD(IPMigrationView, KV_EMBED(Migration), KV_FIELD(Phase, R"(json:"phase")"),
          KV_FIELD(Next, R"(json:"next,omitempty")"), KV_FIELD(Blocked, R"(json:"blocked,omitempty")"),
          KV_FIELD(Checklist, R"(json:"checklist,omitempty")"), KV_FIELD(ServingOld, R"(json:"serving_old,omitempty")"),
          KV_FIELD(ServingNew, R"(json:"serving_new,omitempty")"));

// Newest first; a JSON array.
struct IPMigrationList {
  std::vector<IPMigrationView> Views;

  std::string Text() const;
};
const base::TypeDesc* kelvra_describe(const IPMigrationList*);

IPMigrationView ipMigrationView(const state::NodeState& node, const IPMigration& m);
std::vector<opreg::Message> ipMigrateChecklist(const state::NodeState& node, const IPMigration& m);

// The domain's effective IPv4 or IPv6 address is `address`.
bool movesWith(const state::IPLadder& ladder, const state::Domain& d, std::string_view address);

}  // namespace kelvra::ip
