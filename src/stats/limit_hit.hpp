// One sending-limit hit as the mail statistics keep it in
// mail-limit-hits.json, which the mail limits read back.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.hpp"

namespace kelvra::stats {

// One sender's refusals of one kind on one UTC day.
struct LimitHit {
  std::string Day;
  std::string Kind;  // "hour" or "burst"; empty reads as "hour"
  std::string Sender;
  std::string Domain;
  std::string FirstAt;
  std::string LastAt;
  int64_t Count = 0;

  std::string limitKind() const { return Kind.empty() ? "hour" : Kind; }
};
KV_RECORD(LimitHit, KV_FIELD(Day, R"(json:"day")"), KV_FIELD(Kind, R"(json:"kind,omitempty")"),
          KV_FIELD(Sender, R"(json:"sender")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(FirstAt, R"(json:"first_at")"), KV_FIELD(LastAt, R"(json:"last_at")"),
          KV_FIELD(Count, R"(json:"count")"));

}  // namespace kelvra::stats
