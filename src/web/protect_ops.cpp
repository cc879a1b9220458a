/*
 * Implements the operations that put folders of a website behind a password and manage their
 * logins, and registers them for the API and the command line. An operation that changes something
 * requires root, finds the site within the caller's scope, normalises the path, saves the domain's
 * record and then reconciles the node, which loads its own state. Saving therefore has to come
 * before converge. The logins live in the record, their hashes in a separate htpasswd file, and
 * protectedViewOf compares the two.
 */
#include "web/protect_ops.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/protected.hpp"
#include "sys/host.hpp"
#include "sys/secret.hpp"
#include "textfmt/text.hpp"
#include "web/protected.hpp"
#include "web/register.hpp"
#include "wp/registry.hpp"

namespace kelvra::web {

namespace {

// "/" for the whole site, else the path and a "/".
std::string shown(const std::string& path) { return path == "/" ? "/" : path + "/"; }

// The reason comes from the state layer; it is wrapped again here so that the caller sees
// invalid_parameter on the field "path".
base::Result<std::string> normalisedPath(const std::string& path) {
  auto norm = state::NormalizeProtectedPath(path);
  if (!norm) return base::Fail(opreg::Fail("invalid_parameter", "path", norm.error().Message()));
  return norm;
}

// Loads the node afresh and takes no site, so it cannot see changes that exist only in the
// caller's copy.
base::Error converge(opreg::Ctx& ctx) {
  auto node = state::LoadNode();
  if (!node) return node.error();
  return lifecycle::reconcile(ctx, *node);
}

// A realm goes into every server's configuration inside a quoted string.
bool unsafeRealm(std::string_view realm) {
  return std::any_of(realm.begin(), realm.end(), [](char c) {
    // The cast matters where char is signed: the bytes of a letter such as ü would be negative,
    // fall below 0x20 and be refused.
    return c == '"' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

std::string ProtectedList::Text() const {
  if (Folders.empty()) return "no protected folders";
  // The widths pad but do not cut, so a long value shifts its row. The logins come last because
  // their list has no fixed length.
  constexpr const char* kRow = "%-32s %-28s %-24s %s\n";
  std::string out = base::Sprintf(kRow, "DOMAIN", "PATH", "REALM", "USERS");
  for (const ProtectedView& v : Folders)
    out += base::Sprintf(kRow, v.Domain, v.Path, v.Realm,
                         v.Users.empty() ? std::string("(none — nobody can get in)") : textfmt::Join(v.Users, ","));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ProtectedSecret::Text() const {
  // Password is filled only when there is one to reveal; otherwise the message is the whole text.
  if (Password.empty()) return Message;
  return base::Sprintf("%s\nuser:     %s\npassword: %s\n\nWrite it down now — it is not stored and cannot be shown again.",
                       Message, User, Password);
}

base::Result<state::Domain> protectDomain(opreg::Ctx& ctx, const std::string& domain, const std::string& account) {
  auto scope = wp::wpScopeAccount(ctx, base::ascii::TrimSpace(account));
  if (!scope) return base::Fail(scope.error());
  auto site = state::LoadDomain(domain);
  if (!site) return base::Fail(site.error());
  // An empty scope means no restriction. Otherwise a site of another account is answered with
  // not_found, as if it did not exist, and account names are compared without regard to case.
  if (!scope->empty() && !base::ascii::EqualFold(*scope, site->Account))
    return base::Fail(opreg::Fail("not_found", "domain",
                                  base::Sprintf("there is no website %s that belongs to %s", domain, *scope)));
  return site;
}

ProtectedView protectedViewOf(const state::Domain& site, const state::ProtectedFolder& folder) {
  ProtectedView v{.Domain = site.Name, .Path = folder.Path, .Realm = folder.RealmName(), .Users = folder.Users,
                  .CreatedAt = folder.CreatedAt};
  // Sorts the view's own copy; the folder keeps its order, which Missing follows.
  std::sort(v.Users.begin(), v.Users.end());
  // A login that is on the folder but has no hash in the file cannot sign in, so it is reported as
  // missing.
  const auto hashes = htpasswdUsersOf(site, folder);
  for (const std::string& u : folder.Users)
    if (!hashes.contains(u)) v.Missing.push_back(u);
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts. Every failure of stat reads as
  // not existing, and so does a plain file.
  v.Exists = ::stat(paths::At(site.ProtectedFSPath(folder)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return v;
}

// Checks the login and the password, then stores both and returns the password in plain text for
// the caller to show. The caller must run converge afterwards. `login` is also an output: it comes
// back in the form under which it is stored.
base::Result<std::string> protectSetPassword(state::Domain& site, const std::string& path, std::string& login,
                                             const std::string& password) {
  // One leading letter or digit plus up to 62 more characters makes the limit of 63. FullMatch
  // covers the whole string, so a colon or a line break, which would split an htpasswd line,
  // cannot get in.
  static const RE2 loginPattern("[A-Za-z0-9][A-Za-z0-9._-]{0,62}");
  if (!RE2::FullMatch(login, loginPattern))
    return base::Fail(opreg::Fail("invalid_parameter", "user",
                                  "a login is letters, digits, dot, dash or underscore, up to 63 characters"));
  std::string pw(base::ascii::TrimSpace(password));
  if (pw.empty()) {
    auto made = sys::RandPassword();
    if (!made) return base::Fail(made.error());
    pw = *made;
  }
  // The length is taken after trimming and in bytes: eight characters with a space on either side
  // count as 8 and are refused.
  if (pw.size() < 10)
    return base::Fail(opreg::Fail("password_too_short", "password",
                                  "a folder password must be at least 10 characters; leave it out and one is generated"));
  // Looked up by path in the site that was passed in, so a folder added a moment ago is found as
  // well.
  state::ProtectedFolder* folder = site.Protected(path);
  if (!folder)
    return base::Fail(opreg::Fail("protected_not_found", "path", base::Sprintf("%s is not a protected folder", path)));
  auto hash = protectHash(pw);
  if (!hash) return base::Fail(hash.error());
  // A login that differs only in case is the one on the folder: the new
  // hash is filed under its stored form, which the file writer keeps.
  for (const std::string& u : folder->Users)
    if (base::ascii::EqualFold(u, login)) login = u;
  // The existing hashes are read first and written back with the new one, since the file is
  // written from this map and the other logins would otherwise lose theirs.
  auto hashes = htpasswdUsersOf(site, *folder);
  hashes[login] = *hash;
  folder->AddUser(login);
  // The record is saved before the hashes, so a failed save leaves the htpasswd file as it was.
  if (auto saved = site.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = writeHtpasswd(site, hashes, *folder)) return base::Fail(err);
  return pw;
}

// Only reads, so root is not required. A domain that matches nothing, or lies outside the scope,
// gives an empty list and not an error.
base::Result<ProtectedList> protectList(opreg::Ctx& ctx, const ProtectListParams& p) {
  auto scope = wp::wpScopeAccount(ctx, base::ascii::TrimSpace(p.Account));
  if (!scope) return base::Fail(scope.error());
  auto all = state::ListDomains();
  if (!all) return base::Fail(all.error());
  ProtectedList out;
  for (const state::Domain& site : *all) {
    if (!p.Domain.empty() && !base::ascii::EqualFold(site.Name, p.Domain)) continue;
    if (!scope->empty() && !base::ascii::EqualFold(site.Account, *scope)) continue;
    for (const state::ProtectedFolder& f : site.ProtectedFolders) out.Folders.push_back(protectedViewOf(site, f));
  }
  return out;
}

base::Result<ProtectedSecret> protectAdd(opreg::Ctx& ctx, const ProtectAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = protectDomain(ctx, p.Domain, p.Account);
  if (!site) return base::Fail(site.error());
  auto path = normalisedPath(p.Path);
  if (!path) return base::Fail(path.error());
  // Compared after normalising, so another spelling of the same path is caught too.
  if (site->Protected(*path))
    return base::Fail(opreg::Fail(
        "protected_exists", "path",
        base::Sprintf("%s of %s already asks for a password; add a login to it instead", *path, site->Name)));
  // The check sees the realm before it is trimmed, so a leading tab is refused and not silently
  // dropped.
  if (unsafeRealm(p.Realm))
    return base::Fail(opreg::Fail("invalid_parameter", "realm",
                                  "a realm may not contain a quote, a backslash, a dollar sign or a control character"));
  site->ProtectedFolders.push_back({.Path = *path, .Realm = std::string(base::ascii::TrimSpace(p.Realm)),
                                    .CreatedAt = textfmt::nowRFC3339()});
  // Adding and sorting can move the entries, so from here on the folder is looked up by its path
  // and no pointer to it is kept.
  site->SortProtected();
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  // protectSetPassword may rewrite the login it is given, and the parameters are const, so it
  // works on a copy.
  std::string login = p.User, password;
  // Without a login the folder is still protected, only nobody can open it yet; the warning
  // further down says so.
  if (!login.empty()) {
    auto set = protectSetPassword(*site, *path, login, p.Password);
    if (!set) return base::Fail(set.error());
    password = *set;
    // Takes up the record as it was stored. If it cannot be loaded, the copy in memory, which has
    // the same change, is used.
    if (auto again = state::LoadDomain(site->Name)) *site = std::move(*again);
  }
  if (base::Error err = converge(ctx)) return base::Fail(err);
  const state::ProtectedFolder* folder = site->Protected(*path);
  if (!folder) return base::Fail(opreg::Fail("protected_not_found", "path", base::Sprintf("%s is gone", *path)));
  // A password that the caller chose is not repeated in the answer; a generated one is returned
  // because this is the only time it can be seen.
  ProtectedSecret out{.Folder = protectedViewOf(*site, *folder), .User = p.User,
                      .Password = p.Password.empty() ? password : "",
                      .Message = base::Sprintf("%s%s asks for a password", site->Name, shown(*path))};
  if (folder->Users.empty())
    ctx.Warnf("[kelvra] %s%s has no logins yet, so nobody can get in.\n"
              "         Add one with: kelvctl domain protect grant %s %s <login>",
              site->Name, shown(*path), site->Name, *path);
  // The logged line is the message alone and never carries the password.
  ctx.Logf("%s", out.Message);
  return out;
}

base::Result<ProtectedView> protectRemove(opreg::Ctx& ctx, const ProtectRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = protectDomain(ctx, p.Domain, p.Account);
  if (!site) return base::Fail(site.error());
  auto path = normalisedPath(p.Path);
  if (!path) return base::Fail(path.error());
  const state::ProtectedFolder* folder = site->Protected(*path);
  if (!folder)
    return base::Fail(opreg::Fail("protected_not_found", "path",
                                  base::Sprintf("%s of %s does not ask for a password", *path, site->Name)));
  // The view is taken while the folder and its hashes still exist, because it is what the
  // operation returns.
  const ProtectedView view = protectedViewOf(*site, *folder);
  // A copy, since RemoveProtected takes the entry out of the list and `folder` must not be used
  // after that.
  const state::ProtectedFolder removed = *folder;
  site->RemoveProtected(*path);
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  // A file that cannot be deleted is only a warning: the saved record no longer lists the folder,
  // so the removal itself goes on.
  if (base::Error err = removeHtpasswd(*site, removed))
    ctx.Warnf("[kelvra] warning: %v; the next reconcile removes it\n", err);
  if (base::Error err = converge(ctx)) return base::Fail(err);
  ctx.Logf("%s%s is served without a password again", site->Name, shown(*path));
  return view;
}

// Serves both for a new login and for a new password of an existing one; which of the two it was
// makes no difference to the steps or the message.
base::Result<ProtectedSecret> protectUserSet(opreg::Ctx& ctx, const ProtectUserSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = protectDomain(ctx, p.Domain, p.Account);
  if (!site) return base::Fail(site.error());
  auto path = normalisedPath(p.Path);
  if (!path) return base::Fail(path.error());
  if (!site->Protected(*path))
    return base::Fail(opreg::Fail("protected_not_found", "path",
                                  base::Sprintf("%s of %s does not ask for a password yet", *path, site->Name)));
  std::string login = p.User;
  auto password = protectSetPassword(*site, *path, login, p.Password);
  if (!password) return base::Fail(password.error());
  if (base::Error err = converge(ctx)) return base::Fail(err);
  // Reads the record back so that the view shows what is stored; on failure the copy in memory
  // stands in.
  if (auto again = state::LoadDomain(site->Name)) *site = std::move(*again);
  const state::ProtectedFolder* folder = site->Protected(*path);
  if (!folder) return base::Fail(opreg::Fail("protected_not_found", "path", base::Sprintf("%s is gone", *path)));
  // The login is shown in its stored form: if the folder has "Ali" and the request says "ali", the
  // answer names "Ali".
  ProtectedSecret out{.Folder = protectedViewOf(*site, *folder), .User = login,
                      .Password = p.Password.empty() ? *password : "",
                      .Message = base::Sprintf("%s may open %s%s", login, site->Name, shown(*path))};
  ctx.Logf("%s", out.Message);
  return out;
}

base::Result<ProtectedView> protectUserRemove(opreg::Ctx& ctx, const ProtectUserRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = protectDomain(ctx, p.Domain, p.Account);
  if (!site) return base::Fail(site.error());
  auto path = normalisedPath(p.Path);
  if (!path) return base::Fail(path.error());
  // This pointer stays good to the end of the function, since the list of folders is not changed
  // and the site is not loaded again.
  state::ProtectedFolder* folder = site->Protected(*path);
  if (!folder)
    return base::Fail(opreg::Fail("protected_not_found", "path",
                                  base::Sprintf("%s of %s does not ask for a password", *path, site->Name)));
  // An unknown login stops here, before anything is saved or reconciled.
  if (!folder->RemoveUser(p.User))
    return base::Fail(opreg::Fail("protected_user_not_found", "user",
                                  base::Sprintf("%s may not open %s%s", p.User, site->Name, shown(*path))));
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = converge(ctx)) return base::Fail(err);
  // Taking away the last login does not open the folder: the protection stays and shuts everybody
  // out, hence the warning.
  if (folder->Users.empty())
    ctx.Warnf("[kelvra] %s%s now has no logins at all, so nobody can get in.\n"
              "         Remove the protection with: kelvctl domain protect remove %s %s",
              site->Name, shown(*path), site->Name, *path);
  ctx.Logf("%s may no longer open %s%s", p.User, site->Name, shown(*path));
  return protectedViewOf(*site, *folder);
}

// The CLI names differ from the operation names: user.set is "grant" and user.remove is "revoke".
// The warnings above print the "grant" and "remove" commands in full, so a change here has to be
// made there too.
void registerProtected() {
  opreg::Register<ProtectListParams, ProtectedList>(
      {.Name = "domain.protect.list", .Summary = "List the password-protected folders of a website", .Method = "GET",
       .Path = "/v1/domains/{domain}/protected", .CLI = "domain protect list", .Roles = {"user"}},
      protectList);
  opreg::Register<ProtectAddParams, ProtectedSecret>(
      {.Name = "domain.protect.add", .Summary = "Ask for a password before serving a folder", .Method = "POST",
       .Path = "/v1/domains/{domain}/protected", .CLI = "domain protect add", .Mutates = true, .Roles = {"user"}},
      protectAdd);
  // Both operations that take something away are marked Destructive and use POST on a path ending
  // in /remove.
  opreg::Register<ProtectRemoveParams, ProtectedView>(
      {.Name = "domain.protect.remove", .Summary = "Serve a folder without a password again", .Method = "POST",
       .Path = "/v1/domains/{domain}/protected/remove", .CLI = "domain protect remove", .Mutates = true,
       .Roles = {"user"}, .Destructive = true},
      protectRemove);
  opreg::Register<ProtectUserSetParams, ProtectedSecret>(
      {.Name = "domain.protect.user.set", .Summary = "Add a login to a protected folder, or change its password",
       .Method = "POST", .Path = "/v1/domains/{domain}/protected/users", .CLI = "domain protect grant",
       .Mutates = true, .Roles = {"user"}},
      protectUserSet);
  opreg::Register<ProtectUserRemoveParams, ProtectedView>(
      {.Name = "domain.protect.user.remove", .Summary = "Take a login out of a protected folder", .Method = "POST",
       .Path = "/v1/domains/{domain}/protected/users/remove", .CLI = "domain protect revoke", .Mutates = true,
       .Roles = {"user"}, .Destructive = true},
      protectUserRemove);
}

}  // namespace kelvra::web
