/*
 * Lists, adds and removes an account's backup destinations, and resolves a destination name for
 * the operations that use one. Each operation first narrows the caller to one account; adding also
 * passes requireUserBackups, which refuses when the package leaves customer backups out. An add
 * builds the whole record in memory, checks it and stores it last, while a remove deletes the
 * record, then the schedules that name it, and then reconciles the node. A key file takes two
 * steps, ownedKeyFile for the path and readKeyFile for the content, called in that order.
 */
#include "userbackup/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "userbackup/policy.hpp"
#include "userbackup/reach.hpp"

namespace kelvra::userbackup {

namespace {

// 1048576 bytes. Both checks in readKeyFile compare with "greater than", so a file of exactly this
// size is accepted.
constexpr size_t kMaxKeyFile = 1 << 20;

// An empty policy.Dests means no restriction, so the message then lists all known types. The field
// is the parameter to blame: "dest" when a stored destination is resolved, "type" when one is
// added.
base::Error typeRefused(const state::Account& account, const state::UserBackupPolicy& policy, std::string_view type,
                        std::string field) {
  const std::vector<std::string>& allowed = policy.Dests.empty() ? knownDestTypes() : policy.Dests;
  return opreg::Fail("forbidden", std::move(field),
                     base::Sprintf("%s's package does not allow %s destinations (allowed: %s)", account.Username, type,
                                   textfmt::Join(allowed, ", ")));
}

base::Error keyFileError(const base::Error& err) { return opreg::Fail("not_found", "key_file", err.Message()); }

base::Error keyFileTooLarge(std::string_view path) {
  return opreg::Fail("invalid_parameter", "key_file",
                     base::Sprintf("%s holds more than %d bytes; that is not an SSH private key", path,
                                   static_cast<int64_t>(kMaxKeyFile)));
}

// Quotes the path as the caller gave it, not the one its links resolve to.
base::Error keyFileRefused(std::string_view given) {
  return opreg::Fail("forbidden", "key_file",
                     base::Sprintf("--key-file must name a file in your own home directory, not %s", given));
}

std::string accountHome(std::string_view account) { return paths::At("/home/" + std::string(account)); }

}  // namespace

// ---- the gate and the resolution ---------------------------------------------------

base::Result<UserBackupScope> requireUserBackups(const opreg::Ctx& ctx, std::string_view account) {
  auto scope = state::scopeAccount(ctx, account);
  if (!scope) return base::Fail(scope.error());
  // Node and Account are moved out of scope, so the policy below is resolved from the copies in
  // out; scope must not be read after this line.
  UserBackupScope out{.Node = std::move(scope->Node), .Account = std::move(scope->Account)};
  out.Policy = ResolveUserBackupPolicy(&out.Node, &out.Account).Policy;
  if (!IsEnabled(out.Policy))
    return base::Fail(opreg::Fail(
        "forbidden", "", base::Sprintf("customer backups are not included in %s's package", out.Account.Username)));
  return out;
}

base::Result<UserDest> resolveDest(const state::Account& account, const state::UserBackupPolicy& policy,
                                   std::string_view name) {
  auto dest = newUserDestStore(account.Username).Get(name.empty() ? "local" : name);
  if (!dest) return dest;
  // The package is checked at each resolution, not just at the add: a destination stored while its
  // type was allowed is refused once the package drops that type.
  if (!AllowsDest(policy, dest->Type)) return base::Fail(typeRefused(account, policy, dest->Type, "dest"));
  if (dest->Type != "local" && !sys::LookPath("rclone"))
    return base::Fail(opreg::Fail(
        "not_configured", "dest",
        base::Sprintf("rclone is not installed on this node, so %s destinations cannot be reached (it is installed "
                      "automatically when a destination is added)",
                      dest->Type)));
  return dest;
}

// ---- the pieces of an add ---------------------------------------------------------

base::Error validateDest(const UserDest& d) {
  // One row for each thing a type needs, with field as the parameter to blame and text as the
  // command line hint. Row order decides what is reported first: an ftp destination with neither
  // user nor password fails on user. A type without rows passes.
  struct Need {
    std::string_view type;
    bool missing;
    const char* field;
    const char* text;
  };
  const Need needs[] = {
      {"s3", d.Endpoint.empty(), "endpoint", "--endpoint (the S3 endpoint host or URL)"},
      {"s3", d.Bucket.empty(), "bucket", "--bucket"},
      {"s3", d.AccessKey.empty(), "access_key", "--access-key"},
      {"s3", d.SecretKey.empty(), "secret_key", "--secret-key-stdin"},
      {"ftp", d.Host.empty(), "host", "--host"},
      {"ftp", d.User.empty(), "user", "--user"},
      {"ftp", d.Password.empty(), "password", "--password-stdin"},
      {"sftp", d.Host.empty(), "host", "--host"},
      {"sftp", d.User.empty(), "user", "--user"},
      {"sftp", d.Password.empty() && d.PrivateKey.empty(), "password", "--password-stdin or --key-file"},
      {"gdrive", d.RefreshToken.empty(), "refresh_token",
       "--refresh-token-stdin (see docs/backups.md for how to obtain one)"},
      {"dropbox", d.RefreshToken.empty(), "refresh_token",
       "--refresh-token-stdin (see docs/backups.md for how to obtain one)"},
  };
  for (const Need& n : needs)
    if (n.type == d.Type && n.missing)
      return opreg::Fail("parameter_required", n.field, base::Sprintf("a %s destination needs %s", d.Type, n.text));
  return nullptr;
}

std::string readOneSecret(const UserDestAddParams& p) {
  // Blank counts as empty: a password of two spaces is skipped, and a secret key "k" followed by a
  // newline comes back as "k". The newline of a piped secret therefore does not become part of it.
  for (const std::string* s : {&p.Password, &p.SecretKey, &p.RefreshToken}) {
    std::string_view t = base::ascii::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// An account user's key file by the one rule for files an account names
// (account::openOwnedFile).
static base::Result<int> openOwnedKeyFile(const state::Account& account, std::string_view path, std::string_view given) {
  // path is what gets opened and given serves only the error text. The descriptor returned belongs
  // to the caller.
  auto ids = sys::userIDs(account.Username);
  if (!ids) return base::Fail(ids.error());
  auto f = account::openOwnedFile(accountHome(account.Username), ids->uid, path);
  if (!f) {
    // Only a breach of the ownership rule is forbidden; other failures to open become not_found.
    if (base::Is(f.error(), account::ErrNotOwnedFile())) return base::Fail(keyFileRefused(given));
    return base::Fail(keyFileError(f.error()));
  }
  return f->fd;
}

base::Result<std::string> ownedKeyFile(const opreg::Ctx& ctx, const state::Account& account, std::string_view path) {
  if (state::ActorUser(ctx.Actor).empty()) return std::string(path);
  // realpath also fails when the file does not exist, so a missing key file is reported here as
  // not_found, before anything is opened.
  char resolved[PATH_MAX];
  if (!::realpath(std::string(path).c_str(), resolved))
    return base::Fail(keyFileError(base::PathError("open", std::string(path), errno)));
  const std::string home = accountHome(account.Username);
  std::string_view r = resolved;
  // The slash in the prefix matters: without it /home/bob would also cover /home/bobby/key. The
  // home directory itself passes here and is left to the open in readKeyFile.
  if (r != home && !r.starts_with(home + "/")) return base::Fail(keyFileRefused(path));
  return std::string(r);
}

base::Result<std::string> readKeyFile(const opreg::Ctx& ctx, const state::Account& account, const std::string& path,
                                      std::string_view given) {
  // O_NONBLOCK: a FIFO or a device at the name must not hold the operation
  // (and the node write lock) waiting for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const bool accountUser = !state::ActorUser(ctx.Actor).empty();
  int fd = -1;
  if (accountUser) {
    // ownedKeyFile checked a name, and what the name leads to can change before this open. The
    // rule is therefore applied again while opening, and its result decides.
    auto opened = openOwnedKeyFile(account, path, given);
    if (!opened) return base::Fail(opened.error());
    fd = *opened;
  } else {
    fd = ::open(path.c_str(), kFlags);
    if (fd < 0) return base::Fail(keyFileError(base::PathError("open", path, errno)));
  }
  // No return below closes fd itself; that is left to owned.
  const base::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(keyFileError(base::PathError("stat", path, errno)));
  // Tested on the open descriptor, so the answer is about the very file that is read below. An
  // account user's file has already passed the rule of openOwnedFile.
  if (!accountUser && !S_ISREG(st.st_mode))
    return base::Fail(keyFileError(base::Errorf("%s: not a regular file", path)));
  if (static_cast<size_t>(st.st_size) > kMaxKeyFile) return base::Fail(keyFileTooLarge(path));
  // Clears O_NONBLOCK, which was needed only for the open; F_SETFL ignores the access mode, so the
  // descriptor stays read-only.
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return base::Fail(keyFileError(base::PathError("fcntl", path, errno)));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(keyFileError(base::PathError("read", path, errno)));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Counted again because a file can grow after fstat or report a size of 0, as files under
    // /proc do. Checking after each piece bounds the content at 1 MiB plus one 8192-byte buffer.
    if (content.size() > kMaxKeyFile) return base::Fail(keyFileTooLarge(path));
  }
  return content;
}

// ---- the operations ---------------------------------------------------------------

base::Result<UserDestList> userDestList(opreg::Ctx& ctx, const UserDestListParams& p) {
  // Takes the plain account scope, not requireUserBackups, so the listing also answers for an
  // account whose package leaves customer backups out.
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::UserBackupPolicy policy = ResolveUserBackupPolicy(&scope->Node, &scope->Account).Policy;
  auto rows = newUserDestStore(scope->Account.Username).List();
  if (!rows) return base::Fail(rows.error());
  // Destinations of a type the package does not allow stay in the list and are only marked.
  for (UserDestInfo& row : *rows) row.Allowed = AllowsDest(policy, row.Type);
  return UserDestList{.Account = scope->Account.Username, .Destinations = std::move(*rows)};
}

// The checks run before anything is changed, so a refused add neither installs rclone nor stores a
// record.
base::Result<UserDestResult> userDestAdd(opreg::Ctx& ctx, const UserDestAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& account = scope->Account;
  const state::UserBackupPolicy& policy = scope->Policy;
  if (p.Name == "local")
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("%q is the built-in destination and cannot be replaced", p.Name)));
  if (!validDestName(p.Name))
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("invalid destination name %q (a-z0-9.-_, max 31)", p.Name)));
  if (!AllowsDest(policy, p.Type)) return base::Fail(typeRefused(account, policy, p.Type, "type"));
  const userDestStore store = newUserDestStore(account.Username);
  // A name already in the store adds no row and skips the limit; a MaxDests of 0 means no limit.
  if (!store.Has(p.Name) && policy.MaxDests > 0) {
    auto rows = store.List();
    if (!rows) return base::Fail(rows.error());
    // The built-in local destination is among the rows and does not count. With MaxDests 2 and the
    // rows local, a and b, 3 - 1 >= 2 refuses a third. The cast comes before the subtraction, so
    // an empty list gives -1 and not a huge unsigned number.
    if (static_cast<int64_t>(rows->size()) - 1 >= policy.MaxDests)
      return base::Fail(opreg::Fail(
          "forbidden", "name",
          base::Sprintf("%s's package allows %d destination(s); remove one first (kelvctl userbackup dest remove <name>)",
                        account.Username, policy.MaxDests)));
  }

  const std::string secret = readOneSecret(p);
  UserDest d{.Name = p.Name,
             .Type = p.Type,
             .Host = p.Host,
             .Port = p.Port,
             .User = p.User,
             .Path = p.Path,
             .Endpoint = p.Endpoint,
             .Region = p.Region,
             .Bucket = p.Bucket,
             .TLS = p.TLS,
             .FolderID = p.Folder,
             .ClientID = p.ClientID,
             .AccessKey = p.AccessKey,
             .ClientSecret = std::string(base::ascii::TrimSpace(p.ClientSecret)),
             .CreatedAt = base::Time::Now().UTC().RFC3339()};
  // The one secret goes into the field its type uses; the last branch serves ftp and sftp. Without
  // a secret the field stays empty, and validateDest decides whether that is a failure, as an sftp
  // destination may have a key instead.
  if (d.Type == "s3") {
    d.SecretKey = secret;
  } else if (d.Type == "gdrive" || d.Type == "dropbox") {
    d.RefreshToken = secret;
  } else {
    d.Password = secret;
  }
  if (!p.KeyFile.empty()) {
    auto path = ownedKeyFile(ctx, account, p.KeyFile);
    if (!path) return base::Fail(path.error());
    // Reads the resolved path, but passes the caller's own spelling along for the refusal text.
    auto key = readKeyFile(ctx, account, *path, p.KeyFile);
    if (!key) return base::Fail(key.error());
    d.PrivateKey = std::move(*key);
  }
  // Checks the assembled record, not the parameters, so a password of blanks counts as missing and
  // the content of a key file counts as the key.
  if (base::Error err = validateDest(d)) return base::Fail(err);
  if (endpointHasLogin(d.Endpoint))
    return base::Fail(opreg::Fail("invalid_parameter", "endpoint",
                                  "the S3 endpoint carries a login; give the keys with --access-key and "
                                  "--secret-key-stdin, so they are sealed and never shown"));
  if (base::Error err = checkDestReach(d, scope->Node.UserBackups.AllowPrivateDests, false)) return base::Fail(err);

  // Installed at the first destination that passes the checks; resolveDest later refuses remote
  // types on a node without it.
  if (!sys::LookPath("rclone")) {
    ctx.Logf("installing rclone, the transport for %s destinations", d.Type);
    if (base::Error err = sys::AptInstall({"rclone"})) return base::Fail(err);
  }
  if (auto put = store.Put(d); !put) return base::Fail(put.error());
  ctx.Logf("destination %s (%s) stored for %s: %s", d.Name, d.Type, account.Username, d.Location());
  // Answers with Info() and not with d, which holds the credentials in plain text.
  return UserDestResult{.Account = account.Username, .Destination = d.Info()};
}

base::Result<UserDestResult> userDestRemove(opreg::Ctx& ctx, const UserDestRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Not gated by requireUserBackups: an account can still remove a destination after its package
  // stopped including customer backups.
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  // A mutable reference into scope, because the schedules below are edited in place and written by
  // account.Save().
  state::Account& account = scope->Account;
  if (p.Name == "local")
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("%q is the built-in destination and cannot be removed", p.Name)));
  const userDestStore store = newUserDestStore(account.Username);
  if (!store.Has(p.Name))
    return base::Fail(opreg::Fail(
        "not_found", "name", base::Sprintf("account %s has no backup destination named %q", account.Username, p.Name)));
  // The record goes first, so an error from saving the account or from the reconcile is returned
  // when the destination is already gone.
  if (auto del = store.Delete(p.Name); !del) return base::Fail(del.error());

  std::vector<state::UserBackupSchedule>& schedules = account.BackupSchedules;
  const size_t before = schedules.size();
  std::erase_if(schedules, [&](const state::UserBackupSchedule& s) { return s.Dest == p.Name; });
  // The account is written only if a schedule was really dropped.
  if (schedules.size() != before) {
    if (auto saved = account.Save(); !saved) return base::Fail(saved.error());
    ctx.Logf("the schedule that wrote to %s was removed with it", p.Name);
  }
  // Loaded after the account was saved, instead of reusing the node state in scope. The reconcile
  // runs even when no schedule named the destination.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("destination %s removed for %s; the stored credential is erased", p.Name, account.Username);
  // Only the name is filled in; the record is deleted, and Text() needs no more for a removal.
  return UserDestResult{.Account = account.Username, .Destination = {.Name = p.Name}, .Removed = true};
}

// ---- text -------------------------------------------------------------------------

std::string UserDestList::Text() const {
  // The heading and the rows share one format, so the columns line up. The widths are minimums: a
  // location longer than 40 characters is printed whole and pushes the rest of its row to the
  // right.
  constexpr const char* kRow = "%-12s %-9s %-40s %-20s %s\n";
  std::string s = base::Sprintf(kRow, "NAME", "TYPE", "LOCATION", "AUTH", "ALLOWED");
  for (const UserDestInfo& d : Destinations)
    s += base::Sprintf(kRow, d.Name, d.Type, d.Location, d.Auth.empty() ? "-" : d.Auth,
                       d.Allowed ? "yes" : "no (package)");
  // Drops the last newline. The heading is always there, so s is not empty even for a list without
  // destinations.
  s.pop_back();
  return s;
}

std::string UserDestResult::Text() const {
  // Has to come before the other text, which prints a type and a location that a removal leaves
  // empty.
  if (Removed)
    return base::Sprintf("destination %s removed for %s — the stored credential is erased", Destination.Name, Account);
  return base::Sprintf("destination %s (%s) stored for %s: %s\ncredential encrypted in %s", Destination.Name,
                       Destination.Type, Account, Destination.Location, userDestDir(Account));
}

}  // namespace kelvra::userbackup
