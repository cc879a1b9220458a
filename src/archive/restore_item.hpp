// One line of a restore plan or of a restore result.
#pragma once

#include <string>

#include "base/record.hpp"

namespace kelvra::archive {

struct RestoreItem {
  std::string Kind;    // "account", "domain", "home", "mail", "mailbox", ...
  std::string Name;    // the resource: account or domain name, path, address, ...
  std::string Action;  // "created", "overwritten", "skipped", "unchanged", "restored" or "failed"
  std::string Detail;
  bool Skipped = false;  // never written
};
KV_RECORD(RestoreItem, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(Skipped, R"(json:"-")"));

}  // namespace kelvra::archive
