// The sender profiles: who sent the node's outgoing mail on the current and
// the previous UTC day, and the evidence of where it came from. The mail
// collection merges them into <stats>/mail-senders.json, a JSON array of at
// most 2000 profiles replaced whole on every write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::stats {

inline constexpr std::string_view kSendersFile = "mail-senders.json";

struct SenderProfile {
  std::string Day;     // UTC date, YYYY-MM-DD
  std::string Domain;  // after the sender's last "@", lower case
  std::string Sender;  // envelope sender, lower case
  int64_t Messages = 0;
  int64_t Script = 0;  // of them, those without an authenticated login
  base::Time FirstAt;
  base::Time LastAt;
  // At most five distinct values each, sorted.
  std::vector<std::string> AuthUsers;
  std::vector<std::string> ClientIPs;
  std::vector<std::string> UIDs;
  std::vector<std::string> Scripts;
};
KV_RECORD(SenderProfile, KV_FIELD(Day, R"(json:"day")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Sender, R"(json:"sender")"), KV_FIELD(Messages, R"(json:"messages")"),
          KV_FIELD(Script, R"(json:"script")"), KV_FIELD(FirstAt, R"(json:"first_at")"),
          KV_FIELD(LastAt, R"(json:"last_at")"), KV_FIELD(AuthUsers, R"(json:"auth_users,omitempty")"),
          KV_FIELD(ClientIPs, R"(json:"client_ips,omitempty")"), KV_FIELD(UIDs, R"(json:"uids,omitempty")"),
          KV_FIELD(Scripts, R"(json:"scripts,omitempty")"));

}  // namespace kelvra::stats
