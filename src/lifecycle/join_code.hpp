// The join code: the one text the panel hands to the administrator of a new
// server, naming the panel, its certificate service, the single-use join
// token, what to install and until when the code holds. The node only reads
// it: "kelvra1.<payload>.<checksum>", the payload a JSON object in base64url
// without padding, the checksum zlib's CRC-32 of the payload's characters as
// eight lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::lifecycle::join {

// The code's tag: the product word and the format digit.
inline constexpr std::string_view kCodeTag = "kelvra1";
// The payload format this program reads.
inline constexpr int kCodeVersion = 1;

struct Code {
  int64_t V = 0;
  std::string Panel;  // the panel's base URL
  std::string CA;     // the certificate service: host or host:port (9443 when absent)
  std::string Token;  // label.secret.pin: a secret, never printed (only its pin)
  std::vector<std::string> Roles;
  std::string FQDN;
  base::Time Expires;  // zero: the code never expires
  std::vector<std::string> PanelIPs;
  std::string Webserver;
  std::string Provision;
  std::string Profile;
  std::string ACMEEmail;

  // The expiry check, apart from Decode so that an expired code can still
  // be shown. The error wraps ErrCodeExpired().
  base::Error Validate(base::Time now) const;
  // The authority's pin: the token's third part when it has exactly three.
  std::string CAFingerprint() const;
};
KV_RECORD(Code, KV_FIELD(V, R"(json:"v")"), KV_FIELD(Panel, R"(json:"p")"), KV_FIELD(CA, R"(json:"c")"),
          KV_FIELD(Token, R"(json:"t")"), KV_FIELD(Roles, R"(json:"r")"), KV_FIELD(FQDN, R"(json:"f")"),
          KV_FIELD(Expires, R"(json:"x")"), KV_FIELD(PanelIPs, R"(json:"i,omitempty")"),
          KV_FIELD(Webserver, R"(json:"w,omitempty")"), KV_FIELD(Provision, R"(json:"n,omitempty")"),
          KV_FIELD(Profile, R"(json:"o,omitempty")"), KV_FIELD(ACMEEmail, R"(json:"a,omitempty")"));

// "this join code has expired": the cause Validate's error wraps.
const base::Error& ErrCodeExpired();

// Parses and checks a code as pasted: every white space removed first, then
// the tag, the checksum, the payload, the version and the required fields.
base::Result<Code> Decode(std::string_view text);

// The code's text form of a record, and of a payload already in base64url
// (the panel's side: tests build codes with them).
std::string Encode(const Code& c);
std::string CodeText(std::string_view payload);

}  // namespace kelvra::lifecycle::join
