// DKIM keys: one RSA key pair per locally delivered domain under
// /etc/kelvra/dkim/<domain>/, selector "kelvra": kelvra.key (the private
// key, root:_rspamd 0640, read by Rspamd to sign) and kelvra.txt (the DNS
// record in zone-file form as the generator prints it). A pair is made once
// and never replaced while both files exist.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::mail {

inline constexpr std::string_view kDKIMSelector = "kelvra";

std::string dkimDir(std::string_view domain);

// Makes the domain's key pair unless both files exist.
base::Error dkimEnsure(std::string_view domain);
// The record file's text, trimmed; "no DKIM key for %s — enable mail for it
// first (kelvctl mail enable %s)" when it cannot be read.
base::Result<std::string> dkimRecord(std::string_view domain);

struct DKIMPublic {
  std::string name;   // kelvra._domainkey.<domain>
  std::string value;  // the quoted pieces joined: v=DKIM1; k=rsa; p=...
};
base::Result<DKIMPublic> dkimPublic(std::string_view domain);
// The value of a record: every piece between a pair of double quotes, in
// order; nothing unescaped; a last unpaired quote ignored.
std::string dkimRecordValue(std::string_view record);

}  // namespace kelvra::mail
