// The host keys an OpenSSH client run by the node trusts: those of a
// known-hosts file of the job's own (a run, a migration, a deploy key, the
// backup target), never root's ~/.ssh/known_hosts, so nothing one job meets
// (or a configuration an account wrote) reaches the trust of another.
#pragma once

#include <string>
#include <vector>

namespace kelvra::sys {

// "-o UserKnownHostsFile=<file>" and "-o StrictHostKeyChecking=<mode>":
// with `strict` only the keys in the file are accepted; otherwise the key of
// a host seen for the first time is recorded there ("accept-new") and a
// changed one refused. The system-wide file stays root's read-only list.
// `file` is taken as it is: a name with white space, quotes or "%" in it
// becomes /dev/null (nothing kept, every host a first contact) rather than
// something ssh would read as several names or expand.
std::vector<std::string> KnownHostsOptions(const std::string& file, bool strict = false);

}  // namespace kelvra::sys
