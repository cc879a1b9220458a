// Password files of protected folders: one htpasswd file per folder below
// /home/<account>/.kelvra/protected/<domain>, owned by root and the web
// server's group, written without following a link anywhere below the home
// and replaced atomically, so a server never reads half a file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "web/seams.hpp"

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
// Login to hash from the folder's password file, read by the same walk that
// follows no link; empty when anything on the way is missing or a link.
std::map<std::string, std::string> htpasswdUsersOf(const state::Domain& site, const state::ProtectedFolder& folder);
// Removes the folder's password file, reached by the same walk: the entry in
// the website's own protected directory, never what a link on the way names.
// Nothing to remove (or a link on the way) is no error.
base::Error removeHtpasswd(const state::Domain& site, const state::ProtectedFolder& folder);

// Rewrites the password file of every folder of the websites from its own
// hashes (dropping logins no longer on the folder, restoring owner, group
// and mode) and prunes their protected directories of everything else: a
// subdirectory only when empty, the directory itself when no folder is
// left. The web server's group is that of `webserver`. Whatever stands in
// the place of one of the three directories without being one (a link the
// account planted, a file) is moved aside within its parent and a new
// directory made; nothing is ever followed. A website whose files still
// fail is a warning on ctx and is skipped: the others go on. Websites not
// given are left alone.
base::Error reconcileProtected(opreg::Ctx& ctx, const std::vector<state::Domain>& sites, std::string_view webserver);

// One folder as the servers' configuration names it. The realm loses the
// characters that would end its quoted string or name a variable.
protectedBlock protectedBlockOf(const state::Domain& site, const state::ProtectedFolder& folder);
// A website's blocks; none for a suspended one.
protectedRender protectedRenderFor(const state::Domain& site, bool suspended);

// SHA-256 over the sorted paths, each with its size and bytes (a file that
// cannot be read counts as empty); "" for no files.
std::string signFiles(std::vector<std::string> files);
// The signature over the password files of every folder of the websites.
std::string protectedFilesSignature(const std::vector<state::Domain>& sites);
// Whether the signature differs from the one LiteSpeed last restarted with.
bool realmsNeedRestart(const std::string& signature);
// Records the signature after a restart; the empty one removes the record.
base::Error recordRealmSig(const std::string& signature);

}  // namespace kelvra::web
