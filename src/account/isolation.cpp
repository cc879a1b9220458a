#include "account/isolation.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "account/loginrecords.hpp"
#include "account/passwd.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::account {

namespace {

struct CageScriptData {
  std::string EtcDir;
  std::string AccessFile;
};
KV_RECORD(CageScriptData, KV_FIELD(EtcDir, ""), KV_FIELD(AccessFile, ""));

struct DropInData {
  std::string User;
  std::string ConfigPath;
  std::string IniDir;
  std::string UserDB;  // the directory of her copies of passwd and group, "" for none
};
KV_RECORD(DropInData, KV_FIELD(User, ""), KV_FIELD(ConfigPath, ""), KV_FIELD(IniDir, ""), KV_FIELD(UserDB, ""));

// The wanted login shell of an account, or empty when it is to be left as
// it is (no access and already a no-login shell).
std::string wantedShell(const state::Account& a, bool on, const std::string& current) {
  const std::string access = a.SSHAccess();
  if (access == "off") return isNoLoginShell(current) ? std::string() : std::string("/usr/sbin/nologin");
  if (access == "sftp" || on) return std::string(kShellWrapper);
  // An account with shell access but no recorded shell gets what the access
  // file promises it: usermod -s "" would leave it without one.
  return a.Shell.empty() ? std::string("/bin/bash") : a.Shell;
}

base::Error writeIfChanged(const std::string& path, std::string_view content, unsigned mode) {
  return sys::WriteFileIfChanged(path, content, mode).err;
}

}  // namespace

bool isNoLoginShell(std::string_view shell) {
  return std::find(kNoLoginShells.begin(), kNoLoginShells.end(), shell) != kNoLoginShells.end();
}

// ---- the step ------------------------------------------------------------------

base::Error reconcileIsolation(opreg::Ctx& ctx, const state::NodeState& node, std::vector<state::Account>& accounts) {
  if (base::Error err = adoptShells(accounts)) return err;
  if (!node.IsolationEnabled()) {
    if (wantsShellWrapper(node, accounts)) {
      if (base::Error err = ensureShellWrapper()) return err;
    }
    return removeIsolation(ctx, accounts);
  }
  if (std::string old = pamNamespaceTooOld(); !old.empty()) ctx.Warnf("warning: %s", old);
  if (base::Error err = base::MkdirAll(paths::At(kIsolationDir), 0755)) return err;
  const std::string cage = paths::At(kCageDir);
  if (base::Error err = base::MkdirAll(cage, 0755)) return err;
  if (::chmod(cage.c_str(), 0755) != 0) return base::PathError("chmod", cage, errno);
  CageScriptData data{"/etc/kelvra", std::string(kSSHAccessFile)};
  if (base::Error err = sys::RenderToFile("isolation/namespace.init.tmpl", paths::At(kNamespaceInit), data, 0755).err)
    return err;
  if (base::Error err = removeFile(paths::At(kOldIsolationShells))) return err;
  if (base::Error err = base::MkdirAll(paths::At("/etc/security/namespace.d"), 0755)) return err;
  if (!accounts.empty()) {
    // It names every caged account: root's alone, as pam_namespace reads it.
    if (base::Error err =
            sys::WriteOwnedFileIfChanged(paths::At(kNamespaceConf), renderNamespaceConf(accounts), 0600, {0, 0}).err)
      return err;
  } else if (base::Error err = removeFile(paths::At(kNamespaceConf))) {
    return err;
  }
  if (base::Error err = ensureShellWrapper()) return err;
  for (std::string_view stack : kPAMStacks) {
    if (base::Error err = pamStackEnsure(paths::At(stack))) return err;
  }
  if (base::Error err = closeLoginRecords()) return err;
  // A user manager started before her cage was wired starts again in it.
  for (const state::Account& a : accounts) {
    const std::string unit = userManagerOutsideCage(a.Username);
    if (unit.empty()) continue;
    if (base::Error err = sys::RunQ("systemctl", {"try-restart", unit}))
      ctx.Warnf("warning: the user manager of %s runs outside her cage: %v", a.Username, err);
    else
      ctx.Logf("the user manager of %s started again in her cage", a.Username);
  }
  return applyLoginShells(ctx, node, accounts);
}

base::Error removeIsolation(opreg::Ctx& ctx, const std::vector<state::Account>& accounts) {
  for (std::string_view stack : kPAMStacks) {
    if (base::Error err = pamStackRemove(paths::At(stack))) return err;
  }
  for (std::string_view f : {kNamespaceConf, kNamespaceInit, kOldIsolationShells}) {
    if (base::Error err = removeFile(paths::At(f))) return err;
  }
  if (base::Error err = openLoginRecords()) return err;
  state::NodeState off;
  off.Isolation = "off";
  return applyLoginShells(ctx, off, accounts);
}

base::Error adoptShells(std::vector<state::Account>& accounts) {
  std::optional<PasswdShells> shells;
  for (state::Account& a : accounts) {
    if (!a.Shell.empty()) continue;
    if (!shells) shells = PasswdShells::Read();
    std::string current = shells->Of(a.Username);
    if (current == kShellWrapper || isNoLoginShell(current)) continue;
    a.Shell = current;
    if (auto saved = a.Save(); !saved) return saved.error();
  }
  return nullptr;
}

base::Error applyLoginShells(opreg::Ctx& ctx, const state::NodeState& node,
                             const std::vector<state::Account>& accounts) {
  const bool on = node.IsolationEnabled();
  PasswdShells shells = PasswdShells::Read();
  for (const state::Account& a : accounts) {
    std::string current = shells.Of(a.Username);
    std::string want = wantedShell(a, on, current);
    if (want.empty() || current.empty() || current == want) continue;
    if (base::Error err = sys::RunQ("usermod", {"-s", want, a.Username}))
      return base::Errorf("set login shell of %s: %w", a.Username, err);
    ctx.Logf("login shell of %s is now %s", a.Username, want);
    shells = PasswdShells::Read();
  }
  return nullptr;
}

bool wantsShellWrapper(const state::NodeState& node, const std::vector<state::Account>& accounts) {
  const bool on = node.IsolationEnabled();
  return std::any_of(accounts.begin(), accounts.end(), [on](const state::Account& a) {
    return wantedShell(a, on, "/bin/false") == kShellWrapper;
  });
}

std::string renderNamespaceConf(const std::vector<state::Account>& accounts) {
  std::vector<std::string> names;
  names.reserve(accounts.size());
  for (const state::Account& a : accounts) names.push_back(a.Username);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  std::string out =
      "# Kelvra — generated by kelvctl. Do not edit.\n"
      "#\n"
      "# The one polyinstantiated directory, /run/kelvra/cage, is the hook of the\n"
      "# session cage: pam_namespace gives each session a fresh tmpfs there and runs\n"
      "# the init script, which stashes the account's home on it while it hides the\n"
      "# other homes, and leaves the markers that the login-shell wrapper reads.\n"
      "#\n"
      "# The \"~\" inverts the user list: exactly the listed accounts are caged.\n"
      "#\n"
      "# Fields are separated by single spaces, never aligned in columns: the method\n"
      "# field carries a path, and a column too narrow would run it into the account\n"
      "# list, which pam_namespace would then drop without caging anybody.\n";
  out += base::Sprintf("%s tmpfs %s ~%s\n", std::string(kCageDir),
                       "tmpfs:iscript=/etc/kelvra/rendered/isolation/namespace.init", joined);
  return out;
}

base::Error ensureShellWrapper() {
  const std::string link = paths::At(kShellWrapper);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || std::string_view(buf, size_t(n)) != kShellWrapperTarget) {
    ::unlink(link.c_str());
    const std::string target(kShellWrapperTarget);
    int rc;
    do rc = ::symlink(target.c_str(), link.c_str());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Errorf("symlink /usr/bin/kelvctl /usr/sbin/kelvra-shell: %s", base::ErrnoText(errno));
  }
  const std::string shells = paths::At(kEtcShells);
  auto text = base::ReadFile(shells);
  if (!text) return nullptr;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    std::string_view line = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (textfmt::TrimSpace(line) == kShellWrapper) return nullptr;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  int fd = ::open(shells.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", shells, errno);
  const std::string line = std::string(kShellWrapper) + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  int werr = errno;
  ::close(fd);
  if (w != ssize_t(line.size())) return base::PathError("write", shells, w < 0 ? werr : EIO);
  return nullptr;
}

// ---- PAM stacks ----------------------------------------------------------------

namespace {
std::string_view trimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The vendor's copy of a stack, which PAM reads while /etc/pam.d has none
// of that name (systemd ships systemd-user there).
std::string vendorStack(const std::string& path) {
  return paths::At("/usr/lib/pam.d/") + path.substr(path.rfind('/') + 1);
}

// A stack's text: its own file, else the vendor's copy (`vendor` set), else
// none.
base::Result<std::optional<std::string>> readStack(const std::string& path, bool* vendor = nullptr) {
  auto text = base::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (!base::Is(text.error(), base::ErrNotExist())) return base::Fail(text.error());
  text = base::ReadFile(vendorStack(path));
  if (text && vendor) *vendor = true;
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::Is(text.error(), base::ErrNotExist())) return std::optional<std::string>();
  return base::Fail(text.error());
}

constexpr PAMBlock kIsolationBlock{kIsolationBlockComment, "# Kelvra filesystem isolation", kIsolationLines,
                                   " # kelvra-isolation"};
}  // namespace

bool pamBlockIn(std::string_view text, const PAMBlock& block) {
  return std::all_of(block.lines.begin(), block.lines.end(),
                     [&](std::string_view l) { return text.find(l) != std::string_view::npos; });
}

std::string pamBlockAppended(std::string_view text, const PAMBlock& block) {
  std::string out(trimNewlines(text));
  out += "\n\n";
  out += block.comment;
  for (std::string_view l : block.lines) {
    out += '\n';
    out += l;
  }
  out += '\n';
  return out;
}

std::string pamBlockStripped(std::string_view text, const PAMBlock& block) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.find(block.marker) == std::string_view::npos && !line.starts_with(block.commentPrefix)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.resize(trimNewlines(out).size());
  out += '\n';
  return out;
}

base::Error pamBlockEnsure(const std::string& path, const PAMBlock& block) {
  auto text = readStack(path);
  if (!text) return text.error();
  if (!*text || pamBlockIn(**text, block)) return nullptr;
  return writeIfChanged(path, pamBlockAppended(**text, block), 0644);
}

base::Error pamBlockRemove(const std::string& path, const PAMBlock& block) {
  bool vendor = false;
  auto text = readStack(path, &vendor);
  if (!text) return text.error();
  if (!*text || vendor) return nullptr;
  std::string stripped = pamBlockStripped(**text, block);
  if (stripped == **text) return nullptr;
  // A copy of the vendor's stack made only to carry the block goes again.
  if (auto orig = base::ReadFile(vendorStack(path)); orig && pamBlockStripped(*orig, block) == stripped)
    return removeFile(path);
  return writeIfChanged(path, stripped, 0644);
}

bool pamStackHasIn(std::string_view text) { return pamBlockIn(text, kIsolationBlock); }

bool pamStackHas(const std::string& path) {
  auto text = readStack(path);
  if (!text) return false;
  return !*text || pamStackHasIn(**text);
}

std::string pamStackAppended(std::string_view text) { return pamBlockAppended(text, kIsolationBlock); }
std::string pamStackStripped(std::string_view text) { return pamBlockStripped(text, kIsolationBlock); }
base::Error pamStackEnsure(const std::string& path) { return pamBlockEnsure(path, kIsolationBlock); }
base::Error pamStackRemove(const std::string& path) { return pamBlockRemove(path, kIsolationBlock); }

// ---- PHP units -----------------------------------------------------------------

std::string isolationDropInPath(std::string_view unit) {
  return paths::At(kSystemdUnitDir) + "/" + std::string(unit) + ".d/" + std::string(kIsolationDropInName);
}

sys::ChangeResult isolationDropIn(const state::NodeState& node, const std::string& unit, const std::string& user,
                                  const std::string& configPath, const std::string& iniDir) {
  const std::string path = isolationDropInPath(unit);
  if (!node.IsolationEnabled()) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {false, base::PathError("remove", path, errno)};
    ::rmdir(base::DirOf(path).c_str());
    return {true, nullptr};
  }
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0755)) return {false, err};
  auto db = writeUserDBCopies(user);
  if (!db) return {false, db.error()};
  return sys::RenderToFile("systemd/php-fpm-isolation.conf.tmpl", path, DropInData{user, configPath, iniDir, *db},
                           0644);
}

std::string userDBCopies(std::string_view passwd, std::string_view group, std::string_view user, std::string* groupOut) {
  auto fields = [](std::string_view line) {
    std::vector<std::string_view> f;
    for (size_t p = 0;;) {
      const size_t c = line.find(':', p);
      f.push_back(line.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
      if (c == std::string_view::npos) return f;
      p = c + 1;
    }
  };
  auto number = [](std::string_view v) -> int64_t {
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    return std::stoll(std::string(v));
  };
  auto system = [](int64_t id) { return (id >= 0 && id < 1000) || id == 65534; };
  std::string users, groups;
  std::set<std::string, std::less<>> known;
  int64_t gid = -1;
  auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t p = 0; p < text.size();) {
      const size_t nl = text.find('\n', p);
      std::string_view l = text.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      if (!l.empty()) out.push_back(l);
      if (nl == std::string_view::npos) break;
      p = nl + 1;
    }
    return out;
  };
  for (std::string_view line : lines(passwd)) {
    const auto f = fields(line);
    if (f.size() < 7) continue;
    if (!system(number(f[2])) && f[0] != user) continue;
    if (f[0] == user) gid = number(f[3]);
    known.emplace(f[0]);
    users.append(line).append("\n");
  }
  if (gid < 0) return "";
  for (std::string_view line : lines(group)) {
    const auto f = fields(line);
    if (f.size() < 4) continue;
    std::string members;
    bool hers = false;
    for (const std::string& m : textfmt::splitList(f[3])) {
      if (!known.contains(m)) continue;
      members += (members.empty() ? "" : ",") + m;
      hers = hers || m == user;
    }
    const int64_t id = number(f[2]);
    if (!system(id) && id != gid && !hers) continue;
    groups += base::Sprintf("%s:%s:%s:%s\n", std::string(f[0]), std::string(f[1]), std::string(f[2]), members);
  }
  if (groupOut) *groupOut = std::move(groups);
  return users;
}

base::Result<std::string> writeUserDBCopies(const std::string& user) {
  if (auto ok = state::CheckName("account", user); !ok) return base::Fail(ok.error());
  const std::string dir = std::string(kUserDBCopies) + "/" + user;
  auto passwd = base::ReadFile(paths::At("/etc/passwd"));
  auto group = base::ReadFile(paths::At("/etc/group"));
  std::string groups;
  const std::string users = passwd && group ? userDBCopies(*passwd, *group, user, &groups) : "";
  // Her entry from another source than the files: the pool reads the
  // machine's own, as her cage does.
  if (users.empty()) return std::string();
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"passwd", &users}, {"group", &groups}})
    if (sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(dir + "/" + name), *text, 0644); w.err)
      return base::Fail(w.err);
  return dir;
}

std::string userManagerOutsideCage(const std::string& user) {
  auto ids = sys::userIDs(user);
  if (!ids) return "";
  const std::string unit = "user@" + std::to_string(ids->uid) + ".service";
  sys::Captured out = sys::Output("systemctl", {"show", unit, "--property=MainPID", "--value"});
  const std::string pid(textfmt::TrimSpace(out.text));
  if (out.err || pid.empty() || pid == "0") return "";
  struct stat mine{}, its{};
  if (::stat("/proc/self/ns/mnt", &mine) != 0 || ::stat(("/proc/" + pid + "/ns/mnt").c_str(), &its) != 0) return "";
  return mine.st_ino == its.st_ino && mine.st_dev == its.st_dev ? unit : "";
}

bool unitIsCaged(const std::string& unit) {
  sys::Captured out = sys::Output("systemctl", {"show", unit, "--property=ProtectHome", "--value"});
  return !out.err && textfmt::TrimSpace(out.text) == "tmpfs";
}

namespace {
std::vector<std::string> globNames(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string_view p = g.gl_pathv[i];
      out.emplace_back(p.substr(p.rfind('/') + 1));
    }
  }
  ::globfree(&g);
  return out;
}
}  // namespace

std::vector<std::string> fpmUnitsFor(const std::string& user) {
  const std::string dir = paths::At(kSystemdUnitDir);
  std::vector<std::string> out = globNames(dir + "/kelvra-php*-fpm-" + user + ".service");
  for (std::string& u : globNames(dir + "/kelvra-php*-fpm-" + user + ".*.service")) out.push_back(std::move(u));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return base::PathError("remove", path, errno);
}

// ---- the postdrop group ----------------------------------------------------------

base::Error ensureMailGroup(opreg::Ctx& ctx, const state::NodeState&, const std::vector<state::Account>& accounts) {
  // Whoever is in postdrop may search the maildrop, whose waiting files any
  // member reads, and write a queue file there with any envelope, past
  // postdrop's own check. No account belongs: her mail reaches Postfix
  // through postdrop itself or through the node's mail door.
  sys::Captured g = sys::Output("getent", {"group", "postdrop"});
  if (g.err) return nullptr;
  if (std::count(g.text.begin(), g.text.end(), ':') != 3) return nullptr;
  const std::vector<std::string> members = textfmt::splitList(g.text.substr(g.text.rfind(':') + 1));
  for (const state::Account& a : accounts) {
    if (std::find(members.begin(), members.end(), a.Username) == members.end()) continue;
    if (base::Error err = sys::RunQ("gpasswd", {"-d", a.Username, "postdrop"}))
      return base::Errorf("take %s out of the postdrop group: %w", a.Username, err);
    ctx.Logf("%s taken out of the postdrop group: her mail enters through Postfix's own check", a.Username);
  }
  return nullptr;
}

// ---- the PAM namespace module ----------------------------------------------------

std::string pamNamespaceTooOld() {
  sys::Captured v = sys::Output("dpkg-query", {"-W", "-f=${Version}", "libpam-modules"});
  if (v.err || v.text.empty()) return "";
  sys::Completed older = sys::Execute({.program = "dpkg", .args = {"--compare-versions", v.text, "lt", "1.5.2-6+deb12u3"}});
  if (older.err) return "";
  return base::Sprintf(
      "the PAM namespace module (libpam-modules %s) gives the cage script too few arguments, so no session is caged "
      "— upgrade libpam-modules to 1.5.2-6+deb12u3 or later",
      v.text);
}

}  // namespace kelvra::account
