// The source credentials of a live migration, as the vault stores them
// sealed in credentials.enc. Only what the IMAP client reads is here so far.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.hpp"

namespace kelvra::livemig {

// One source mailbox.
struct liveIMAPCredential {
  std::string Host;
  int64_t Port = 0;  // 0: the security mode's default
  std::string User;
  std::string Pass;
  // ssl, tls, imaps, ssl-noverify, starttls, plain or none; empty is ssl.
  std::string Security;
  std::string Provider;  // a throttle profile name, such as gmail or m365
  std::string Dest;      // the mailbox on this node that receives it
};
KV_RECORD(liveIMAPCredential, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port")"),
          KV_FIELD(User, R"(json:"user")"), KV_FIELD(Pass, R"(json:"pass")"),
          KV_FIELD(Security, R"(json:"security")"), KV_FIELD(Provider, R"(json:"provider")"),
          KV_FIELD(Dest, R"(json:"dest")"));

}  // namespace kelvra::livemig
