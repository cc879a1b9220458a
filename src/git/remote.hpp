// Which remotes an account may name, and the names of refs and repositories.
// The policy runs in the root process before any worker starts; it never
// changes the URL, git gets the trimmed text as given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::git {

struct GitRemote {
  std::string transport;  // "https", "http" or "ssh"
  std::string host;       // as written, without user part and port
  bool ssh = false;
};

// The remote URL policy; failures are on the field "remote".
base::Result<GitRemote> parseGitRemote(std::string_view text);
// The host step of the policy (the host part may still hold a user part).
base::Result<GitRemote> finishGitRemote(std::string transport, std::string_view hostPart, bool ssh,
                                        std::string_view given);
// The text with a user-and-password part replaced by "***".
std::string redactGitURL(std::string_view text);
// A branch, tag or commit name on the caller's field; an empty ref passes.
base::Error gitCheckRef(std::string_view field, std::string_view ref);
// A repository name, on the field "name".
base::Error gitCheckName(std::string_view name);
// Whether a known-hosts host list ("a,[b]:2222,1.2.3.4") names the host.
bool hostMatches(std::string_view list, std::string_view host);

}  // namespace kelvra::git
