// One check row: what the source checks, the post-import verification and
// the live migration's DNS pass report about one resource.
#pragma once

#include <string>

#include "base/record.hpp"

namespace kelvra::imports {

struct ImportCheck {
  std::string Resource;
  std::string Name;
  std::string Status;  // "OK", "WARN" or "FAIL"
  std::string Detail;
};
KV_RECORD(ImportCheck, KV_FIELD(Resource, R"(json:"resource")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

}  // namespace kelvra::imports
