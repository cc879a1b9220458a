// The restricted login shell: started as `kelvra-shell` (a link to the
// program), it finds who logs in, decides from the cage marker
// (/run/kelvra/cage/{user,access,shell}) or the access list
// (/etc/kelvra/rendered/ssh/access) whether the session is refused, limited
// to the SFTP server, or handed to the account's shell, and replaces the
// process with that program. Runs before anything is registered; keeps no
// state and writes nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::usersock {

struct SSHAccess {
  std::string Access;
  bool Caged = false;
  std::string Shell;
};

// Runs the session; returns only on failure (the process becomes the chosen
// program otherwise).
base::Error RunLoginShell(const std::vector<std::string>& args);

base::Result<std::string> currentUser();
// The (access, shell) of the user's session.
base::Result<std::pair<std::string, std::string>> sessionPolicyFor(const std::string& user);
std::string readCageFile(const std::string& path, const std::string& fallback);
base::Result<SSHAccess> lookupSSHAccess(const std::string& user);
base::Result<SSHAccess> parseSSHAccessLine(const std::string& line);
// The allowed SFTP server program the arguments ask for, or "".
std::string sftpSubsystem(const std::vector<std::string>& args);

}  // namespace kelvra::usersock
