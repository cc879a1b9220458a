// Installing the mail role: the packages, the Debian mail name, the DKIM
// and secrets directories, the postsrsd secret and the units enabled for
// boot. It writes no daemon configuration (the mail reconcile does, right
// after) and starts nothing. Every step is safe to run again; the first
// failing step ends it, with nothing rolled back.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// The mail packages, installed in this order in one apt-get call. Debian 12
// has no Valkey: its Redis stands in (same protocol, same port), chosen by
// what apt offers.
std::vector<std::string> mailPackages(const std::string& keyValueServer);
// "valkey-server" when apt knows the package, else "redis-server".
std::string keyValueServer();

// Installs the role; sets node.Mail.ClamAV to `clamav` (the caller saves the
// record). Refused without the db role, before anything runs.
base::Error installRoleMail(const opreg::Ctx& ctx, state::NodeState& node, bool clamav);

}  // namespace kelvra::mail
