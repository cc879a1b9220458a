/*
 * Manages the settings of a backup server that holds one repository per client, together with its
 * login file, its prune keys and the status view. Settings and run state are separate YAML files,
 * and a missing one reads as defaults. The ...Or functions fill in blank settings, and RepoPath
 * and targetServerView go through them so that they agree on the effective values. Logins change
 * through setHtpasswd and rewriteHtpasswdAt, which rewrite the whole file. backupTargetStatus
 * loads the settings, targetServerView gathers the rest from disk and systemctl, and
 * BackupTargetView::Text prints the result.
 */
#include "backup/target.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "backup/settings.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "firewall/model.hpp"
#include "opreg/failure.hpp"
#include "state/store.hpp"
#include "state/tables.hpp"
#include "sys/account.hpp"
#include "sys/bcrypt.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

std::string trimmedText(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// stat follows links, so a dangling link counts as absent, and so does a path that can't be
// examined.
bool exists(const std::string& machinePath) {
  struct stat st{};
  return ::stat(machinePath.c_str(), &st) == 0;
}

// The name before the first ":" of a login line (the whole line without one).
std::string_view loginUser(std::string_view line) { return line.substr(0, line.find(':')); }

// Whether `path` is `dir` or lies below it.
bool atOrBelow(std::string_view path, std::string_view dir) {
  // The root needs its own case: for "/etc" under "/" the test below would look for a slash at
  // index 1 and find "e".
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The system directory a repository root would take over, or empty.
std::string systemDirOf(std::string_view path) {
  // These three are refused only as exact paths, so /home/backups or /var/backups passes, while
  // the directories in kBelow are refused with everything under them.
  if (path == "/" || path == "/home" || path == "/var") return std::string(path);
  static constexpr const char* kBelow[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc",
                                           "/run", "/sbin", "/sys", "/usr", "/var/lib/kelvra"};
  // The slash test in atOrBelow keeps names with a common start apart: /lib64/x does not match
  // /lib, and /usrdata does not match /usr.
  for (const char* d : kBelow)
    if (atOrBelow(path, d)) return d;
  std::string rootHome = "/root";
  // Root's home is taken from the account database because it can differ from /root, which stays
  // as the fallback when there is no entry or no absolute path.
  if (const struct passwd* pw = ::getpwnam("root"); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    rootHome = base::CleanPath(pw->pw_dir);
  // A home of "/" is left out, since every path lies below it and each repository root would be
  // refused.
  if (rootHome != "/" && atOrBelow(path, rootHome)) return rootHome;
  return {};
}

// The path with the links of its nearest existing ancestor resolved.
std::string resolvedRoot(const std::string& cleaned) {
  const std::string& root = paths::Root();
  std::string head = cleaned, tail;
  // realpath fails on a path that does not exist yet, so each round moves the last component from
  // head to tail and tries the shorter path. If /srv/link points to /usr/data and
  // /srv/link/repo/web is not there yet, head ends as /srv/link, tail as repo/web, and the result
  // is /usr/data/repo/web.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(paths::At(head).c_str(), buf)) {
      std::string real = buf;
      if (!root.empty()) {
        if (!real.starts_with(root)) return cleaned;
        // realpath answers with a machine path; the root prefix is cut off so that the result can
        // be compared with the plain system paths in systemDirOf.
        real = real.substr(root.size());
        if (real.empty()) real = "/";
      }
      return base::CleanPath(real + (tail.empty() ? "" : "/" + tail));
    }
    if (head == "/") return cleaned;
    const size_t slash = head.find_last_of('/');
    const std::string leaf = head.substr(slash + 1);
    // The leaf goes in front of the tail, which keeps the components in their original order.
    tail = tail.empty() ? leaf : leaf + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

// A missing file yields a default config, so a machine that was never set up is not an error. Any
// other failure is returned, which keeps a caller from taking an unreadable file for an empty one
// and saving over it.
base::Result<state::BackupTargetConfig> LoadBackupTarget() {
  state::BackupTargetConfig c;
  if (auto r = state::loadYAML(paths::At(kTargetConfigFile), c); !r) {
    if (state::IsMissing(r.error())) return state::BackupTargetConfig{};
    return base::Fail(r.error());
  }
  return c;
}

base::Error SaveBackupTarget(const state::BackupTargetConfig& c) {
  auto r = state::saveYAML(paths::At(kTargetConfigFile), c);
  return r ? base::Error() : r.error();
}

base::Result<state::BackupTargetState> LoadBackupTargetState() {
  state::BackupTargetState s;
  if (auto r = state::loadYAML(paths::At(kTargetStateFile), s); !r) {
    if (state::IsMissing(r.error())) return state::BackupTargetState{};
    return base::Fail(r.error());
  }
  return s;
}

base::Error SaveBackupTargetState(const state::BackupTargetState& s) {
  auto r = state::saveYAML(paths::At(kTargetStateFile), s);
  return r ? base::Error() : r.error();
}

// The whole name has to match the pattern. RepoPath and pruneKeyPath build paths from a name
// without checking it again, so it must pass here before it reaches them.
base::Error ValidBackupClientName(std::string_view name) {
  if (re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), state::Patterns().BackupClient)) return {};
  return base::Errorf("a client name is a lower-case DNS label (web1, mail-eu), got %q", name);
}

std::string ListenOr(const state::BackupTargetConfig& c) {
  std::string l = trimmedText(c.Listen);
  return l.empty() ? kDefaultListen : l;
}

std::string PathOr(const state::BackupTargetConfig& c) {
  std::string p = trimmedText(c.Path);
  return p.empty() ? kDefaultRepoRoot : base::CleanPath(p);
}

std::string PruneOr(const state::BackupTargetConfig& c) { return calendarOr(c.PruneSchedule, "05:30"); }

std::string RepoPath(const state::BackupTargetConfig& c, std::string_view name) {
  // CleanPath also folds the doubled slash that a root of "/" would give: "//web1" becomes
  // "/web1".
  return base::CleanPath(PathOr(c) + "/" + std::string(name));
}

std::vector<std::string> FirewallFrom(const state::BackupTargetConfig& c) {
  std::set<std::string> all;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& e : list)
      if (std::string t = trimmedText(e); !t.empty()) all.insert(t);
  };
  add(c.AllowFrom);
  for (const state::BackupTargetClient& cl : c.Clients) add(cl.From);
  return {all.begin(), all.end()};
}

// The pointer leads into c.Clients, so a caller may edit the client in place but must not keep the
// pointer after adding or removing clients. It is null when no name matches.
state::BackupTargetClient* Client(state::BackupTargetConfig& c, std::string_view name) {
  for (state::BackupTargetClient& cl : c.Clients)
    if (cl.Name == name) return &cl;
  return nullptr;
}

const state::BackupTargetClient* Client(const state::BackupTargetConfig& c, std::string_view name) {
  // The cast only serves to share the lookup: the other overload does not modify c, and the result
  // becomes a pointer to const again on return.
  return Client(const_cast<state::BackupTargetConfig&>(c), name);
}

// Changes only the config in memory. The caller still has to save it, and the client's login,
// prune key and repository are left as they are.
bool RemoveClient(state::BackupTargetConfig& c, std::string_view name) {
  auto it = std::find_if(c.Clients.begin(), c.Clients.end(), [&](const auto& cl) { return cl.Name == name; });
  if (it == c.Clients.end()) return false;
  c.Clients.erase(it);
  return true;
}

base::Result<std::vector<std::string>> addressList(std::string_view text, std::string_view field) {
  std::vector<std::string> pieces;
  for (std::string_view rest = text;;) {
    const size_t comma = rest.find(',');
    if (std::string t = trimmedText(rest.substr(0, comma)); !t.empty()) pieces.push_back(t);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  firewall::Families f = firewall::Split(pieces);
  if (!f.Bad.empty())
    return base::Fail(opreg::Fail("invalid_parameter", std::string(field),
                                  base::Sprintf("%q is not an IP address or CIDR", f.Bad.front())));
  // IPv4 entries come before IPv6 ones, whatever their order in the text.
  std::vector<std::string> out = f.V4;
  out.insert(out.end(), f.V6.begin(), f.V6.end());
  return out;
}

base::Result<int> listenPort(std::string_view listen) {
  // The last colon is the one before the port, so "[::1]:8000" gives 8000 although the host has
  // colons of its own.
  const size_t colon = listen.rfind(':');
  auto bad = [&] { return base::Fail(base::Errorf("a listen address is [host]:port, got %q", listen)); };
  if (colon == std::string_view::npos) return bad();
  const std::string_view digits = listen.substr(colon + 1);
  // At most five digits keeps the value at 99999 or less, well within what atoi can convert, and
  // the digit test refuses signs and spaces that atoi would accept.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return bad();
  const int port = std::atoi(std::string(digits).c_str());
  if (port < 1 || port > 65535) return bad();
  return port;
}

base::Error checkRepoRoot(std::string_view cleaned) {
  const std::string path(cleaned);
  auto refuse = [&](const std::string& dir) {
    return opreg::Fail("invalid_parameter", "path",
                       base::Sprintf("the repository directory %s would take over %s, a directory of the system; "
                                     "choose a directory of its own, such as /srv/restic",
                                     path, dir));
  };
  // The path is judged as written first, then with its links resolved. If /srv/link points to
  // /usr/data, /srv/link/repo passes the first test and is refused by the second, whose message
  // names both /usr and the resolved path.
  if (std::string dir = systemDirOf(path); !dir.empty()) return refuse(dir);
  const std::string real = resolvedRoot(path);
  if (std::string dir = systemDirOf(real); !dir.empty()) return refuse(dir + " (through " + real + ")");
  return {};
}

base::Result<std::set<std::string>> readTargetLogins() {
  std::set<std::string> users;
  std::ifstream in(paths::At(kTargetHtpasswd));
  if (!in) {
    // No login file yet means no logins, not a failure.
    if (errno == ENOENT) return users;
    return base::Fail(base::PathError("open", paths::At(kTargetHtpasswd), errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return base::Fail(base::Errorf("bufio.Scanner: token too long"));
    const size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, names no user and is skipped.
    if (colon != std::string::npos && colon > 0) users.insert(line.substr(0, colon));
  }
  if (in.bad()) return base::Fail(base::PathError("read", paths::At(kTargetHtpasswd), errno));
  return users;
}

// Only the bcrypt hash goes into the login line, and a hashing failure returns before the file is
// touched.
base::Error setHtpasswd(std::string_view user, std::string_view password) {
  auto hash = sys::bcryptHash(password, "$2a$");
  if (!hash) return hash.error();
  return rewriteHtpasswdAt(paths::At(kTargetHtpasswd), user, std::string(user) + ":" + *hash);
}

// Replaces or removes one user's login: all lines of that user are dropped, then the new line is
// added unless it is empty, which makes an empty line a removal. Setting a to "a:3" in a file
// holding "b:1" and "a:2" leaves "a:3" and "b:1".
base::Error rewriteHtpasswdAt(const std::string& path, std::string_view user, std::string_view line) {
  std::string old;
  if (auto r = base::ReadFile(path); r) {
    old = *r;
  } else if (!base::Is(r.error(), base::ErrNotExist())) {
    // Stopping here matters because the file is rewritten whole: going on with empty old text
    // would drop every other login.
    return r.error();
  }
  std::vector<std::string> lines;
  for (std::string_view rest = old; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    // The full name before the colon is compared, so changing web1 leaves web10 alone.
    if (!l.empty() && loginUser(l) != user) lines.emplace_back(l);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!line.empty()) lines.emplace_back(line);
  // Sorting makes the file depend only on its lines, not on the order in which clients were added.
  std::sort(lines.begin(), lines.end());
  std::string text = textfmt::Join(lines, "\n");
  if (!text.empty()) text += "\n";
  if (base::Error err = writeSecretFile(path, text, 0640)) return err;
  // The atomic write puts a new file in place, so the service account's group has to be set after
  // each write; mode 0640 then lets that group read it. While the account does not exist the call
  // still succeeds and the group is left as written.
  auto acct = targetAccount();
  if (!acct) return {};
  while (::chown(path.c_str(), 0, static_cast<gid_t>(acct->gid)) != 0) {
    if (errno != EINTR) return base::PathError("chown", path, errno);
  }
  return {};
}

std::string pruneKeyPath(std::string_view name) {
  return paths::At(std::string(kTargetKeyDir) + "/" + std::string(name) + ".key");
}

base::Result<std::string> readPruneKey(std::string_view name) {
  auto data = base::ReadFile(pruneKeyPath(name));
  if (!data) return base::Fail(base::Errorf("no prune key for %s (kelvctl backup client add %s)", name, name));
  std::string key = trimmedText(*data);
  // A blank key file is reported here, with the client's name, rather than handed on as an empty
  // key.
  if (key.empty()) return base::Fail(base::Errorf("the prune key file of %s is empty", name));
  return key;
}

base::Error writeSecretFile(const std::string& path, std::string_view data, unsigned mode) {
  auto r = base::WriteFileAtomic(path, data, static_cast<mode_t>(mode));
  return r ? base::Error() : r.error();
}

base::Result<TargetAccount> targetAccount() {
  auto ids = sys::userIDs(kTargetAccount);
  if (!ids)
    return base::Fail(base::Errorf("the service account %s does not exist (kelvctl backup target serve): %w",
                                   kTargetAccount, ids.error()));
  return TargetAccount{ids->uid, ids->gid};
}

// Going through whole Unix seconds drops the fraction.
std::string utcSeconds(base::Time t) { return base::Time::Unix(t.Unix()).RFC3339(); }

// An error wins over a skip, and a skip over the counts. Before 12, After 7 and Removed 5 read "12
// → 7 snapshots (5 removed)" after the padded name.
std::string pruneLine(const state::BackupTargetPruneClient& row) {
  if (!row.Error.empty()) return base::Sprintf("%-16s FAILED: %s", row.Name, row.Error);
  if (!row.Skipped.empty()) return base::Sprintf("%-16s skipped: %s", row.Name, row.Skipped);
  return base::Sprintf("%-16s %d → %d snapshots (%d removed)", row.Name, row.Before, row.After, row.Removed);
}

BackupTargetView targetServerView(const state::BackupTargetConfig& c) {
  BackupTargetView v;
  auto logins = readTargetLogins();
  v.Enabled = c.Enabled;
  v.Listen = ListenOr(c);
  v.Path = PathOr(c);
  v.PruneAt = PruneOr(c);
  v.AllowFrom = FirewallFrom(c);
  v.TLSCert = c.TLSCert.empty() ? kAgentCert : c.TLSCert;
  // systemctl is asked only when the server is switched on; otherwise Active and Serving keep
  // their initial values.
  if (c.Enabled) {
    v.Active = sys::Output("systemctl", {"is-active", "kelvra-rest-server.service"}).text;
    v.Serving = v.Active == "active";
  }
  // A repository counts as present when its config file exists, so a bare directory is not enough.
  // Nothing is opened with a key here.
  for (const state::BackupTargetClient& cl : c.Clients) {
    v.Clients.push_back({.Name = cl.Name,
                         .From = cl.From,
                         .Retention = retentionText(Keep(cl.Retention)),
                         .Repository = exists(paths::At(RepoPath(c, cl.Name) + "/config")),
                         .PruneKey = exists(pruneKeyPath(cl.Name)),
                         .Login = logins && logins->contains(cl.Name),
                         .Added = cl.Added});
  }
  auto st = LoadBackupTargetState();
  // The run state is the last part filled in, so failing to read it costs only the last prune and
  // the panel watch, and the rest of the view is still returned.
  if (!st) return v;
  if (!st->Prune.StartedAt.empty()) v.LastPrune = st->Prune;
  if (c.PanelWatch.Enabled())
    v.PanelWatch = BackupTargetPanelWatchSummary{.URL = c.PanelWatch.URL,
                                                 .After = c.PanelWatch.AfterDuration().String(),
                                                 .MailTo = c.PanelWatch.Mail.To,
                                                 .State = st->PanelWatch};
  return v;
}

std::string BackupTargetView::Text() const {
  std::vector<std::string> lines;
  if (Enabled) {
    lines.push_back(base::Sprintf("backup server  %s on %s, append-only, private repositories, TLS", Active, Listen));
    lines.push_back("repositories   " + Path);
    lines.push_back("certificate    " + TLSCert);
    lines.push_back("retention at   " + PruneAt);
    if (!AllowFrom.empty()) lines.push_back("open to        " + textfmt::Join(AllowFrom, " "));
  } else {
    lines.push_back("backup server  off (kelvctl backup target serve)");
  }
  if (Clients.empty()) lines.push_back("clients        none (kelvctl backup client add <name>)");
  for (const BackupTargetClientView& cl : Clients) {
    // Collects what the client is missing; with nothing missing, the line ends after the retention
    // text.
    std::vector<std::string> lacks;
    if (!cl.Login) lacks.push_back("NO LOGIN");
    if (!cl.PruneKey) lacks.push_back("no prune key");
    if (!cl.Repository) lacks.push_back("no repository yet");
    lines.push_back(base::Sprintf("client         %-16s %s %s", cl.Name, cl.Retention, textfmt::Join(lacks, ", ")));
  }
  if (LastPrune) {
    lines.push_back("last prune     " + LastPrune->FinishedAt);
    for (const state::BackupTargetPruneClient& row : LastPrune->Clients) lines.push_back("  " + pruneLine(row));
  }
  if (PanelWatch) {
    // An empty DownSince stands for a panel that answers; otherwise it holds the time shown.
    const std::string state = PanelWatch->State.DownSince.empty()
                                  ? "the panel answers"
                                  : "the panel has not answered since " + PanelWatch->State.DownSince;
    lines.push_back(base::Sprintf("panel watch    %s, mail after %s to %s — %s", PanelWatch->URL, PanelWatch->After,
                                  textfmt::Join(PanelWatch->MailTo, ", "), state));
  }
  std::string text = textfmt::Join(lines, "\n");
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

base::Result<BackupTargetView> backupTargetStatus(opreg::Ctx&, const BackupTargetStatusParams&) {
  auto c = LoadBackupTarget();
  // Only unreadable settings fail the command.
  if (!c) return base::Fail(c.error());
  return targetServerView(*c);
}

}  // namespace kelvra::backup
