// Password files of protected folders: one htpasswd file per folder below
// /home/<account>/.kelvra/protected/<domain>, owned by root and the web
// server's group, written without following a link anywhere below the home
// and replaced atomically, so a server never reads half a file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"
#include "state/domain.hpp"

namespace kelvra::web {

// bcrypt at cost 10 in the "$2y$" form; more than 72 bytes is refused.
base::Result<std::string> protectHash(std::string_view password);
// The web server's group id: "nogroup" under litespeed, else "www-data".
base::Result<gid_t> protectWebServerGIDFor(std::string_view webserver);
// The same for the node's web server.
base::Result<gid_t> protectWebServerGID();
// Writes the folder's password file from the table of login to hash: the
// header line, then the folder's logins that have a hash, in byte order.
// A file with that content already is left alone.
base::Error writeHtpasswd(const state::Domain& site, const std::map<std::string, std::string>& hashes,
                          const state::ProtectedFolder& folder);

}  // namespace kelvra::web
