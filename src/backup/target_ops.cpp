/*
 * Changes what a backup server serves and to whom, and lets a client machine admit that server's
 * prune key to its own repository. The server handlers need root, load the stored record, edit a
 * copy in memory, check the input and only then save and apply, so a refused request leaves the
 * record as it was. Logins live in an htpasswd file and prune keys in a file per client, apart
 * from the record, so adding or removing a client writes several places in a set order. The key
 * handler instead reads this machine's backup settings and runs restic.
 */
#include "backup/target_ops.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "backup/settings.hpp"
#include "backup/target_units.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/randhex.hpp"

namespace kelvra::backup {

namespace {

// Counted in bytes after trimming. The error messages spell out 16 themselves, so a change here
// has to reach them too. Secrets from randomSecret() are 32 characters long and always pass.
constexpr size_t kMinSecret = 16;

std::string trimmedOf(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// Looks for the config file restic puts at the top of a repository when it creates one, so a
// directory that merely exists does not count as a repository.
bool repositoryExists(const state::BackupTargetConfig& c, std::string_view name) {
  struct stat st{};
  return ::stat(paths::At(RepoPath(c, name) + "/config").c_str(), &st) == 0;
}

// Zero means the caller left the value out, so the stored one stays: daily 14 in the record merged
// with daily 0 and weekly 4 gives daily 14, weekly 4. A negative value is copied like any other,
// which is how -1 (keep none) gets into the record.
void mergeRetention(state::BackupRetention& r, int64_t daily, int64_t weekly, int64_t monthly, int64_t last) {
  if (daily != 0) r.KeepDaily = daily;
  if (weekly != 0) r.KeepWeekly = weekly;
  if (monthly != 0) r.KeepMonthly = monthly;
  if (last != 0) r.KeepLast = last;
}

std::string nowUTC() { return utcSeconds(base::Time::Now()); }

// Saves the record and converges it with the firewall.
base::Error saveAndApply(opreg::Ctx& ctx, const state::BackupTargetConfig& c) {
  // Saved before it is applied: if applying fails, the caller gets the error while the record on
  // disk already holds the change.
  if (base::Error err = SaveBackupTarget(c)) return err;
  return applyTargetWith(ctx, c, true);
}

base::Error writePruneKey(std::string_view name, std::string_view key) {
  // The directory may not exist before the first client is added, so it is made here rather than
  // expected.
  if (base::Error err = base::MkdirAll(paths::At(kTargetKeyDir), 0700)) return err;
  return writeSecretFile(pruneKeyPath(name), std::string(key) + "\n", 0600);
}

// The environment with every way of giving restic its password replaced by
// this key.
std::vector<std::string> withPassword(std::vector<std::string> env, std::string_view key) {
  // restic turns to a password file or command before RESTIC_PASSWORD, so one left in the
  // environment would win and the key under test would never be tried.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("RESTIC_PASSWORD=") || e.starts_with("RESTIC_PASSWORD_FILE=") ||
           e.starts_with("RESTIC_PASSWORD_COMMAND=");
  });
  env.push_back("RESTIC_PASSWORD=" + std::string(key));
  return env;
}

// A file of the key under /etc/kelvra/secrets, private to one run and
// removed when it goes.
class TempKeyFile {
 public:
  // Call once per object, and use Path() only after it succeeds. The key is written without a
  // trailing newline. On a failure after the open, path_ stays set so that the destructor still
  // removes the partly written file.
  base::Error Create(std::string_view key) {
    const std::string dir = paths::Secrets();
    for (int attempt = 0; attempt < 100; attempt++) {
      path_ = dir + "/.prune-key-" + sys::randHex(8);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Only a name that is already taken is worth another random one; any other error would come
      // back on each attempt.
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      base::Error err = base::PathError("open", path_, errno);
      // Nothing was created, so the path is forgotten; otherwise the destructor would unlink a
      // file belonging to someone else when the name was taken.
      path_.clear();
      return err;
    }
    // The umask can strip bits from the mode given to open, so the mode is set again on the
    // descriptor.
    if (::fchmod(fd_, 0600) != 0) return base::PathError("chmod", path_, errno);
    for (size_t done = 0; done < key.size();) {
      const ssize_t n = ::write(fd_, key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", path_, errno);
      done += static_cast<size_t>(n);
    }
    const int closed = ::close(fd_);
    // Cleared before the result is looked at, because the descriptor must not be closed a second
    // time by the destructor. A close error still counts, since a delayed write failure can
    // surface there.
    fd_ = -1;
    if (closed != 0) return base::PathError("close", path_, errno);
    return {};
  }
  const std::string& Path() const { return path_; }
  ~TempKeyFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Root, the trimmed client name under the name rule, and the loaded record.
struct ClientAndRecord {
  std::string name;
  state::BackupTargetConfig record;
};
// The name is checked before anything is loaded because callers go on to use it as a login, a
// directory name and part of a key file's path.
base::Result<ClientAndRecord> openForClient(std::string_view given) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string name = trimmedOf(given);
  if (base::Error err = ValidBackupClientName(name))
    return base::Fail(opreg::Fail("invalid_parameter", "name", err.Message()));
  auto loaded = LoadBackupTarget();
  if (!loaded) return base::Fail(loaded.error());
  return ClientAndRecord{std::move(name), *loaded};
}

}  // namespace

base::Result<std::string> randomSecret() {
  unsigned char buf[24];
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // has arrived. A return of zero has no errno of its own and is reported as EIO.
  for (size_t done = 0; done < sizeof buf;) {
    const ssize_t n = ::getrandom(buf + done, sizeof buf - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Errorf("random source: %w", base::Errno(n < 0 ? errno : EIO)));
    done += static_cast<size_t>(n);
  }
  // 24 bytes divide evenly into groups of three, so the text is 32 characters with no padding.
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// A repository can only be opened with a key it already knows, so once one exists the stored key
// wins over the caller's. With K1 stored and K2 given, an existing repository yields K1 with
// setAside true; with no repository yet, K2 replaces K1 on disk. Giving K1 again is not reported
// as set aside.
base::Result<PruneKeyChoice> choosePruneKey(const state::BackupTargetConfig& c, std::string_view name,
                                            std::string_view given) {
  if (!given.empty() && given.size() < kMinSecret)
    return base::Fail(opreg::Fail("invalid_parameter", "prune_key", "a prune key is at least 16 characters"));
  auto existing = readPruneKey(name);
  const bool repo = repositoryExists(c, name);
  if (existing) {
    if (repo || given.empty()) return PruneKeyChoice{*existing, repo && !given.empty() && given != *existing};
    if (base::Error err = writePruneKey(name, given)) return base::Fail(err);
    return PruneKeyChoice{std::string(given), false};
  }
  std::string key(given);
  // No stored key and none given: a fresh one is made, and it is written below before it is
  // returned, so the caller never shows a key that was not stored.
  if (key.empty()) {
    auto fresh = randomSecret();
    if (!fresh) return base::Fail(fresh.error());
    key = *fresh;
  }
  if (base::Error err = writePruneKey(name, key)) return base::Fail(err);
  return PruneKeyChoice{key, false};
}

// Text without a scheme is cut the same way, and with no slash or colon the whole remainder is the
// host. The result can be empty, which backupTargetKey() covers with a fixed name.
std::string hostOfURL(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/:")));
}

// Checks what Keep() makes of the record rather than the raw values. A null ctx skips the minimum
// window, as does the "cli" actor; the validity checks before it apply to everyone.
base::Error checkTargetRetention(const opreg::Ctx* ctx, const state::BackupRetention& given) {
  const state::BackupRetention r = Keep(given);
  if (auto [field, msg] = Validate(r); !field.empty()) return opreg::Fail("invalid_parameter", field, msg);
  if (auto args = ForgetWithinArgs(r); !args) return opreg::Fail("invalid_parameter", "keep_daily", args.error().Message());
  if (!ctx || ctx->Actor == "cli") return {};
  // The window is the longest reach in days of the three periods; KeepLast does not count because
  // it says nothing about age. The leading zero absorbs negative values: daily 3, weekly -1,
  // monthly -1 gives max(0, 3, -7, -30) = 3 and is refused, while weekly 1 alone gives 7 and
  // passes.
  const int64_t window = std::max({int64_t{0}, r.KeepDaily, 7 * r.KeepWeekly, 30 * r.KeepMonthly});
  if (window >= 7) return {};
  return opreg::Fail("invalid_parameter", "keep_daily",
                     base::Sprintf("a backup server keeps at least %d days of history when the policy comes from the "
                                   "panel (this one keeps %d); a shorter window can only be set on the backup server "
                                   "itself (kelvctl backup client set)",
                                   7, window));
}

// An empty parameter keeps the stored setting, so serving can be switched on again without
// repeating the options. Switching off skips the checks and the package step, so a record that
// would no longer pass them can still be turned off.
base::Result<BackupTargetView> backupTargetServe(opreg::Ctx& ctx, const BackupTargetServeParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = LoadBackupTarget();
  if (!loaded) return base::Fail(loaded.error());
  state::BackupTargetConfig c = *loaded;
  if (p.Off) {
    c.Enabled = false;
  } else {
    c.Enabled = true;
    if (std::string listen = trimmedOf(p.Listen); !listen.empty()) {
      if (auto port = listenPort(listen); !port)
        return base::Fail(opreg::Fail("invalid_parameter", "listen", port.error().Message()));
      c.Listen = listen;
    }
    if (std::string path = trimmedOf(p.Path); !path.empty()) {
      // Cleaned before the comparison so that a spelling such as /srv/.. is recognised as the root
      // directory and refused.
      const std::string cleaned = base::CleanPath(path);
      if (!path.starts_with('/') || cleaned == "/")
        return base::Fail(opreg::Fail("invalid_parameter", "path",
                                      base::Sprintf("the repository directory is an absolute path below /, got %q",
                                                    p.Path)));
      if (base::Error err = checkRepoRoot(cleaned)) return base::Fail(err);
      c.Path = cleaned;
    }
    // Replacing just one half would pair a new certificate with an old key, so both come together
    // or neither does.
    if (p.TLSCert.empty() != p.TLSKey.empty())
      return base::Fail(opreg::Fail("invalid_parameter", "tls_cert", "--tls-cert and --tls-key go together"));
    if (!p.TLSCert.empty()) {
      if (!p.TLSCert.starts_with('/') || !p.TLSKey.starts_with('/'))
        return base::Fail(opreg::Fail("invalid_parameter", "tls_cert", "--tls-cert and --tls-key are absolute paths"));
      c.TLSCert = base::CleanPath(p.TLSCert);
      c.TLSKey = base::CleanPath(p.TLSKey);
    }
    // Since empty means unchanged, a lone "-" is the way to empty the list.
    if (std::string allow = trimmedOf(p.AllowFrom); allow == "-") {
      c.AllowFrom.clear();
    } else if (!allow.empty()) {
      auto list = addressList(allow, "allow_from");
      if (!list) return base::Fail(list.error());
      c.AllowFrom = *list;
    }
    if (std::string prune = trimmedOf(p.PruneAt); !prune.empty()) c.PruneSchedule = prune;
    // Runs on the merged record, so a stored certificate is checked again even when this request
    // names none.
    if (base::Error err = checkTargetTLS(c)) return base::Fail(opreg::Fail("invalid_parameter", "tls_cert", err.Message()));
    // A record written by hand is held to the same rule before anything is
    // handed to the service account.
    if (base::Error err = checkRepoRoot(PathOr(c))) return base::Fail(err);
    // Comes after the checks so that a refused request installs nothing.
    if (base::Error err = ensureTargetPackages(ctx)) return base::Fail(err);
  }
  if (base::Error err = SaveBackupTarget(c)) return base::Fail(err);
  if (base::Error err = applyTargetWith(ctx, c, true)) return base::Fail(err);
  if (c.Enabled)
    ctx.Logf("serving %s on %s (append-only, private repositories, TLS)", PathOr(c), ListenOr(c));
  else
    ctx.Logf("rest-server stopped; clients, keys and repositories under %s are kept", PathOr(c));
  return targetServerView(c);
}

// Also serves to renew an existing client: its entry is reused, empty addresses and zero retention
// values leave what is stored, and the password is replaced in any case.
base::Result<BackupTargetClientResult> backupTargetClientAdd(opreg::Ctx& ctx, const BackupTargetClientAddParams& p) {
  auto opened = openForClient(p.Name);
  if (!opened) return base::Fail(opened.error());
  auto& [name, c] = *opened;
  if (!c.Enabled)
    return base::Fail(opreg::Fail("not_configured", "", "this machine does not serve backups yet (kelvctl backup target serve)"));
  auto from = addressList(p.From, "from");
  if (!from) return base::Fail(from.error());
  state::BackupTargetClient* cl = Client(c, name);
  if (!cl) {
    c.Clients.push_back({.Name = name, .Added = nowUTC()});
    // Taken after the push, which may move the vector's elements. cl points into c, so nothing may
    // be added to or removed from c.Clients while it is in use.
    cl = &c.Clients.back();
  }
  if (!from->empty()) cl->From = *from;
  mergeRetention(cl->Retention, p.KeepDaily, p.KeepWeekly, p.KeepMonthly, p.KeepLast);
  // Judges the merged policy, not just this request's values, so a window of 3 days set on the
  // command line is refused when another actor adds the client again without raising it.
  if (base::Error err = checkTargetRetention(&ctx, cl->Retention)) return base::Fail(err);
  std::string password = trimmedOf(p.Password);
  if (!password.empty() && password.size() < kMinSecret)
    return base::Fail(opreg::Fail("invalid_parameter", "password", "a client password is at least 16 characters"));
  const std::string givenKey = trimmedOf(p.PruneKey);
  // choosePruneKey() has the same check but runs after the new password is written; a short key
  // has to be refused before the login changes.
  if (!givenKey.empty() && givenKey.size() < kMinSecret)
    return base::Fail(opreg::Fail("invalid_parameter", "prune_key", "a prune key is at least 16 characters"));
  const bool generated = password.empty();
  if (generated) {
    auto fresh = randomSecret();
    if (!fresh) return base::Fail(fresh.error());
    password = *fresh;
  }
  auto logins = readTargetLogins();
  if (!logins) return base::Fail(logins.error());
  // Read before setHtpasswd(), after which the name would be found every time.
  const bool rotated = logins->contains(name);
  const state::BackupRetention retention = cl->Retention;
  if (base::Error err = setHtpasswd(name, password)) return base::Fail(err);
  auto key = choosePruneKey(c, name, givenKey);
  if (!key) return base::Fail(key.error());
  if (base::Error err = saveAndApply(ctx, c)) return base::Fail(err);
  // Asked for last, once the login file, the prune key and the record are all in place.
  reloadRestServer(ctx);
  if (rotated) ctx.Warnf("warning: %s had a login already; it has a new password now and the old one stops working", name);
  // Secrets the caller supplied are not echoed back. With no prune key given, the one in force is
  // returned, whether it was just made or already stored.
  return BackupTargetClientResult{.Name = name,
                                  .User = name,
                                  .Password = generated ? password : "",
                                  .PruneKey = givenKey.empty() ? key->key : "",
                                  .Repository = "/" + name + "/",
                                  .Rotated = rotated,
                                  .Retention = retentionText(Keep(retention)),
                                  .PruneKeyKept = key->setAside};
}

base::Result<BackupTargetView> backupTargetClientSet(opreg::Ctx& ctx, const BackupTargetClientSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = LoadBackupTarget();
  if (!loaded) return base::Fail(loaded.error());
  state::BackupTargetConfig c = *loaded;
  // The name is not held to the name rule here, since it is only used to find an entry that
  // exists. Logins and keys stay untouched, so the server is not asked to reload.
  state::BackupTargetClient* cl = Client(c, trimmedOf(p.Name));
  if (!cl)
    return base::Fail(opreg::Fail("not_found", "name", base::Sprintf("no client called %q on this backup server", p.Name)));
  if (std::string from = trimmedOf(p.From); from == "-") {
    cl->From.clear();
  } else if (!from.empty()) {
    auto list = addressList(from, "from");
    if (!list) return base::Fail(list.error());
    cl->From = *list;
  }
  mergeRetention(cl->Retention, p.KeepDaily, p.KeepWeekly, p.KeepMonthly, p.KeepLast);
  if (base::Error err = checkTargetRetention(&ctx, cl->Retention)) return base::Fail(err);
  if (base::Error err = saveAndApply(ctx, c)) return base::Fail(err);
  return targetServerView(c);
}

base::Result<BackupTargetView> backupTargetClientRemove(opreg::Ctx& ctx, const BackupTargetClientRemoveParams& p) {
  auto opened = openForClient(p.Name);
  if (!opened) return base::Fail(opened.error());
  auto& [name, c] = *opened;
  const bool hadEntry = RemoveClient(c, name);
  auto logins = readTargetLogins();
  if (!logins) return base::Fail(logins.error());
  // Either trace of the client is enough to go on, so a removal that stopped after one of its two
  // writes still gets past this check when repeated.
  if (!hadEntry && !logins->contains(name))
    return base::Fail(opreg::Fail("not_found", "name", base::Sprintf("no client called %q on this backup server", name)));
  if (base::Error err = rewriteHtpasswdAt(paths::At(kTargetHtpasswd), name, "")) return base::Fail(err);
  if (base::Error err = saveAndApply(ctx, c)) return base::Fail(err);
  reloadRestServer(ctx);
  ctx.Logf("%s can no longer log in. Its repository (%s) and prune key are kept: deleting backups is not something "
           "removing a login does",
           name, RepoPath(c, name));
  return targetServerView(c);
}

// Meant for the client machine. It can be repeated: a key that already opens the repository is
// reported as present and nothing is added.
base::Result<BackupTargetKeyResult> backupTargetKey(opreg::Ctx& ctx, const BackupTargetKeyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto gate = requireBackup();
  if (!gate) return base::Fail(gate.error());
  const state::BackupConfig& b = gate->Backup;
  if (b.Target != "rest" && b.Target != "rest-append-only")
    return base::Fail(opreg::Fail(
        "invalid_parameter", "password",
        base::Sprintf("a prune key belongs to a REST backup server, and this machine writes to %s",
                      b.Target.empty() ? std::string("unconfigured") : b.Target)));
  const std::string key = trimmedOf(p.Password);
  if (key.size() < kMinSecret)
    return base::Fail(opreg::Fail("parameter_required", "password",
                                  "the prune key is the value `kelvctl backup client add` printed (at least 16 characters)"));
  auto env = resticEnv(b);
  if (!env) return base::Fail(env.error());
  sys::Command test{.program = "restic", .args = resticArgs(b, {"cat", "config"}), .env = withPassword(*env, key)};
  // Reading the config makes restic open the repository with this key, which proves the key is
  // known. Any failure, even an unreachable server, leads on to the add, whose own error is then
  // the one reported.
  if (!sys::Execute(test).err)
    return BackupTargetKeyResult{false, true, "the backup server's prune key already opens this repository; nothing to add"};
  // Passing the key by file keeps it out of the process list. The object has to outlive the restic
  // run below, because its destructor removes the file.
  TempKeyFile file;
  if (base::Error err = file.Create(key)) return base::Fail(err);
  auto base = RESTBase(b);
  const std::string host = base ? hostOfURL(*base) : "backup-server";
  // This run uses the machine's own settings rather than the new key, as restic must open the
  // repository before it can add one. The user and host only label the key in restic's key list.
  ResticRun added = restic(b, {"key", "add", "--new-password-file", file.Path(), "--user", "kelvra-backup-server",
                               "--host", host.empty() ? "backup-server" : host});
  if (added.err) return base::Fail(added.err);
  ctx.Logf("added the backup server's prune key to this repository");
  return BackupTargetKeyResult{true, true,
                               "the backup server can now apply retention to this repository; this machine still "
                               "cannot remove anything"};
}

// The login and prune key lines appear only when the result carries them. The printed steps are in
// working order: init creates the repository that target-key add then needs.
std::string BackupTargetClientResult::Text() const {
  std::string t = base::Sprintf("client %s — repository path %s, retention %s\n", Name, Repository, Retention);
  if (!Password.empty()) t += base::Sprintf("login     %s\npassword  %s\n", User, Password);
  if (!PruneKey.empty()) t += base::Sprintf("prune key %s\n", PruneKey);
  t += "\nOn the client, once (both values are read from stdin, never from argv):\n";
  t += base::Sprintf(
      "  kelvctl backup configure --target rest-append-only --endpoint https://<this server>:8000 --repo %s\n", Name);
  t += base::Sprintf("  kelvctl backup credential set --rest-user %s --rest-password-stdin\n", User);
  t += "  kelvctl backup init\n";
  t += "  kelvctl backup target-key add --password-stdin      # the prune key\n";
  t += "These values are not shown again; adding the client again issues a new password.";
  return t;
}

}  // namespace kelvra::backup
