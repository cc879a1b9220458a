// One difference between the node's desired state and the profile it
// carries. The profile subsystem computes the list; the node view and the
// profile status show it, so the record lives here where both can name it.
#pragma once

#include <optional>
#include <string>

#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::state {

struct ProfileDrift {
  std::string Kind;       // role, placement, tool, webserver, lscache, dropin, php-policy, wordpress, db-limits, profile
  std::string Item;
  std::string Direction;  // added, missing or changed
  std::string Detail;
  std::optional<opreg::Message> DetailMsg;

  // "<kind> <item> <direction> — <detail>"
  std::string String() const;
};
KV_RECORD(ProfileDrift, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Item, R"(json:"item")"),
          KV_FIELD(Direction, R"(json:"direction")"), KV_FIELD(Detail, R"(json:"detail")"),
          KV_FIELD(DetailMsg, R"(json:"detail_msg,omitempty")"));

}  // namespace kelvra::state
