/*
 * Turns PHP pools into systemd units and keeps the disk, systemd and running processes in step
 * with them. reconcileLSPHPServices writes the pools' ini files, drop-ins, sockets and services,
 * then drives systemctl and returns a plan; pruneLSPHPServices deletes what that plan does not
 * name, so it has to get the plan of the latest reconcile. Unit names are the shared key: pruning,
 * the per-account lookup and the stray search all recognise a unit by its prefix. The readers take
 * state back from systemctl show and from /proc, which is read directly and not through paths::At.
 */
#include "web/litespeed_cage.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "account/cron.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/php.hpp"
#include "state/php_extensions.hpp"
#include "state/php_policy.hpp"
#include "state/store.hpp"
#include "sys/account.hpp"
#include "sys/render.hpp"
#include "textfmt/text.hpp"
#include "web/litespeed.hpp"
#include "web/seams.hpp"
#include "web/services.hpp"

namespace kelvra::web {

namespace {

constexpr std::string_view kUnitDir = "/etc/systemd/system";
constexpr std::string_view kDropInName = "10-kelvra-isolation.conf";
constexpr std::string_view kPoolIni = "kelvra.ini";
// Searched for in /proc/<pid>/cgroup, where a service's group carries its unit name. It has to
// match the prefix lsphpServiceUnit builds, or every caged process would look stray.
constexpr std::string_view kCageGroup = "/kelvra-lsphp";
constexpr int kChildIdle = 60;
constexpr int kGroupIdle = 240;

struct cageValues {
  std::string User;
  std::string IniDir;
};
KV_RECORD(cageValues, KV_FIELD(User, ""), KV_FIELD(IniDir, ""));

struct socketValues {
  // The reconcile fills this by position and all the fields are strings, so swapping two of them
  // still compiles and renders wrong units.
  std::string Pool, User, VerDot, Path, Group, ServiceUnit;
};
KV_RECORD(socketValues, KV_FIELD(Pool, ""), KV_FIELD(User, ""), KV_FIELD(VerDot, ""), KV_FIELD(Path, ""),
          KV_FIELD(Group, ""), KV_FIELD(ServiceUnit, ""));

struct serviceValues {
  std::string Pool, User, VerDot, SocketUnit, DropIn, IniDir;
  int64_t Children = 0;
  int ChildIdle = kChildIdle;
  int GroupIdle = kGroupIdle;
  std::string Binary;
};
KV_RECORD(serviceValues, KV_FIELD(Pool, ""), KV_FIELD(User, ""), KV_FIELD(VerDot, ""), KV_FIELD(SocketUnit, ""),
          KV_FIELD(DropIn, ""), KV_FIELD(IniDir, ""), KV_FIELD(Children, ""), KV_FIELD(ChildIdle, ""),
          KV_FIELD(GroupIdle, ""), KV_FIELD(Binary, ""));

// Gives the path as systemd sees it, without the paths root. Callers wrap it in paths::At to touch
// the disk, while the plain form of a drop-in path also goes into the service template.
std::string unitPath(std::string_view unit) { return std::string(kUnitDir) + "/" + std::string(unit); }
std::string dropInPath(std::string_view service) { return unitPath(service) + ".d/" + std::string(kDropInName); }

// "x.socket" -> "x.service" and back.
std::string swapSuffix(std::string_view unit, std::string_view from, std::string_view to) {
  // A unit without the expected suffix keeps its whole name and just gains the new one.
  if (unit.ends_with(from)) unit.remove_suffix(from.size());
  return std::string(unit) + std::string(to);
}
std::string serviceOf(std::string_view socket) { return swapSuffix(socket, ".socket", ".service"); }
std::string socketOf(std::string_view service) { return swapSuffix(service, ".service", ".socket"); }

// Entry names of a directory below the paths root; none when unreadable.
std::vector<std::string> entriesOf(std::string_view dir) {
  std::vector<std::string> out;
  // An unreadable directory looks like an empty one, so pruning then finds nothing to remove there
  // and does not fail.
  auto entries = base::ReadDir(paths::At(std::string(dir)));
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// Removes a path below the paths root with everything it holds; a missing
// one is no error.
base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(paths::At(path), ec);
  if (ec) return base::Errorf("remove %s: %s", path, ec.message());
  return {};
}

base::Error systemctl(const sys::Args& args) { return Services().Systemctl(args); }

// Lets one systemctl call cover a whole list of units. Callers check first that the list is not
// empty.
sys::Args withVerbs(sys::Args verbs, const std::vector<std::string>& units) {
  verbs.insert(verbs.end(), units.begin(), units.end());
  return verbs;
}

// A /proc file of a process, or nothing when it cannot be read.
bool readProc(int pid, std::string_view name, std::string& out) {
  // On failure `out` keeps its old content, which strayLSPHP relies on when it ignores the result.
  auto r = base::ReadFile(base::Sprintf("/proc/%d/%s", pid, name));
  if (!r) return false;
  out = std::move(*r);
  return true;
}

bool isLSPHP(int pid) {
  std::string comm;
  return readProc(pid, "comm", comm) && base::ascii::TrimSpace(comm) == "lsphp";
}

// The real user id of a process from its status file.
bool realUID(int pid, uint32_t& uid) {
  std::string status;
  if (!readProc(pid, "status", status)) return false;
  size_t pos = 0;
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    if (nl == std::string::npos) nl = status.size();
    // A line such as "Uid: 1000 1001 1001 1001" holds the real, effective, saved and filesystem
    // ids in that order, so f[1] is the real one, 1000.
    std::vector<std::string> f = textfmt::fields(std::string_view(status).substr(pos, nl - pos));
    pos = nl + 1;
    if (f.size() < 2 || f[0] != "Uid:") continue;
    char* end = nullptr;
    // strtoul sets errno only on failure, so an old value has to be cleared before the check
    // below.
    errno = 0;
    const std::string& text = f[1];
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v > 0xffffffffUL) return false;
    uid = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

// The accounts' users by uid (root and unknown users left out).
std::map<uint32_t, std::string> accountUIDs(const std::vector<const state::Account*>& accounts) {
  std::map<uint32_t, std::string> out;
  for (const state::Account* a : accounts) {
    auto ids = sys::userIDs(a->Username);
    // Leaving uid 0 out means an lsphp run by root is never put down to an account. When two
    // accounts share a uid, the later one in the list wins.
    if (!ids || ids->uid <= 0) continue;
    out[static_cast<uint32_t>(ids->uid)] = a->Username;
  }
  return out;
}

// Signals a process only while it is still an uncaged lsphp: a pidfd pins
// the process, so an id reused between the check and the signal is never
// hit.
void termIfStillStray(int pid) {
  // Opened before the checks on purpose: if the process ends and its id is reused after this, the
  // checks may read the newcomer, but the signal goes to the pinned process and reaches nobody.
  // Opening it after the checks would lose that.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string comm, cgroup;
  // A failed read counts as not stray, so a process that has already gone, or whose control group
  // cannot be read, gets no signal.
  const bool stray = readProc(pid, "comm", comm) && base::ascii::TrimSpace(comm) == "lsphp" &&
                     readProc(pid, "cgroup", cgroup) && cgroup.find(kCageGroup) == std::string::npos;
  if (!stray) {
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    ::close(pidfd);
  } else {
    (void)::kill(pid, SIGTERM);
  }
}

}  // namespace

// Version 84 and pool alice give kelvra-lsphp84-alice.service. lsphpUnitIsAccounts parses this
// shape back, so the two must change together.
std::string lsphpServiceUnit(std::string_view ver, std::string_view pool) {
  return base::Sprintf("kelvra-lsphp%s-%s.service", ver, pool);
}

// Shares its stem with the service name, because serviceOf and socketOf turn one into the other by
// the suffix alone.
std::string lsphpSocketUnit(std::string_view ver, std::string_view pool) {
  return base::Sprintf("kelvra-lsphp%s-%s.socket", ver, pool);
}

std::string lsphpSocketPath(std::string_view ver, std::string_view pool) {
  std::string path = base::Sprintf("%s/%s-%s.sock", kLSPHPSocketDir, pool, ver);
  // A socket address on Linux holds 108 bytes. With a two-digit version the fixed parts take 26
  // bytes, so a pool name of 73 bytes gives a path of 99 and stays readable, while one of 74 gives
  // 100 and takes the digest form.
  if (path.size() < 100) return path;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(pool.data()), pool.size(), sum);
  // Eight digest bytes print as 16 hex digits. The version stays outside the digest, so one pool's
  // series keep separate sockets, and the result depends on nothing but the arguments: the
  // reconcile and the virtual hosts compute it separately and must agree.
  return base::Sprintf("%s/%x-%s.sock", kLSPHPSocketDir, std::string(reinterpret_cast<const char*>(sum), 8), ver);
}

std::string lsphpPoolIniDir(std::string_view ver, std::string_view pool) {
  return base::Sprintf("%s/%s-%s", kLSPHPPoolsDir, pool, ver);
}

std::string lsphpPoolIni(const webapps::phpPool& pool) {
  const std::string home = "/home/" + pool.Account;
  std::string out = "; Kelvra — generated by kelvctl.\n";
  out += base::Sprintf("error_log=%s/logs/php-%s.error.log\n", home, pool.Ver);
  out += "log_errors=On\nmail.add_x_header=On\n";
  out += base::Sprintf("sendmail_path=\"%s\"\n", state::kAccountSendmailPath);
  out += base::Sprintf("sys_temp_dir=%s/tmp\nupload_tmp_dir=%s/tmp\nsession.save_path=%s/tmp\n", home, home, home);
  // Startup values replace Settings with the same key. The map also sorts the keys, so equal
  // settings give the same text and WriteFileIfChanged sees no change that would restart the
  // service.
  std::map<std::string, std::string> settings = pool.Settings;
  for (const auto& [key, value] : pool.Startup) settings[key] = value;
  for (const auto& [key, value] : settings) out += base::Sprintf("%s=%s\n", key, value);
  // Extensions keep the pool's own order, so a reordered list counts as a changed file.
  for (const std::string& ext : pool.Extensions)
    out += base::Sprintf("%s=%s.so\n", state::PHPExtensionIsZend(ext) ? "zend_extension" : "extension", ext);
  return out;
}

base::Result<std::shared_ptr<const lsphpPlan>> reconcileLSPHPServices(opreg::Ctx& ctx, const state::NodeState&,
                                                                      const std::vector<state::Domain>& servable,
                                                                      const AccountTable& table) {
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  const auto registry = state::PHPRegistryFor("lsphp");
  auto plan = std::make_shared<lsphpPlan>();
  // Without the hook there are no pools and the plan stays empty, and pruning with an empty plan
  // removes every lsphp unit.
  const auto pools = Hooks().phpPoolsFor ? Hooks().phpPoolsFor(servable, table, *policy)
                                         : std::vector<webapps::phpPool>{};
  std::vector<std::string> sockets, changedSockets, changedServices;
  for (const webapps::phpPool& pool : pools) {
    auto account = table.find(pool.Account);
    auto build = registry.find(pool.Ver);
    // A skipped pool does not enter the plan, so units it had from an earlier run become stale and
    // pruning removes them.
    if (account == table.end() || build == registry.end() || build->second.Binary.empty()) continue;
    // The name becomes part of file paths and unit names below, so it is checked before anything
    // is written for the pool, and a bad one ends the whole reconcile.
    if (auto ok = state::CheckName("PHP pool", pool.Name); !ok) return base::Fail(ok.error());
    // The pool's ini points PHP's temporary files, uploads and sessions at this directory; a
    // failure here is only a warning, so one account does not hold up the others.
    if (base::Error err = account::ensureAccountTmp(pool.Account))
      ctx.Warnf("[kelvra] warning: %s: %v", pool.Account, err);

    const std::string iniDir = lsphpPoolIniDir(pool.Ver, pool.Name);
    if (base::Error err = base::MkdirAll(paths::At(iniDir), 0755)) return base::Fail(err);
    sys::ChangeResult ini =
        sys::WriteFileIfChanged(paths::At(iniDir + "/" + std::string(kPoolIni)), lsphpPoolIni(pool), 0644);
    if (ini.err) return base::Fail(ini.err);
    if (sys::ChangeResult r = sys::RemoveStaleTree(paths::At(iniDir), {std::string(kPoolIni)}); r.err)
      return base::Fail(r.err);

    const std::string service = lsphpServiceUnit(pool.Ver, pool.Name);
    const std::string socket = lsphpSocketUnit(pool.Ver, pool.Name);
    const std::string dropIn = dropInPath(service);
    if (base::Error err = base::MkdirAll(paths::At(unitPath(service) + ".d"), 0755)) return base::Fail(err);
    sys::ChangeResult cage =
        sys::RenderToFile("systemd/lsphp-isolation.conf.tmpl", paths::At(dropIn), cageValues{pool.Account, iniDir}, 0644);
    if (cage.err) return base::Fail(cage.err);
    socketValues sv{pool.Name, pool.Account, build->second.Dot, lsphpSocketPath(pool.Ver, pool.Name),
                    std::string(kLiteSpeedGroup), service};
    sys::ChangeResult sock = sys::RenderToFile("systemd/lsphp.socket.tmpl", paths::At(unitPath(socket)), sv, 0644);
    if (sock.err) return base::Fail(sock.err);
    serviceValues vv{pool.Name, pool.Account, build->second.Dot, socket, dropIn, iniDir,
                     account->second.Limits.PHPWorkers, kChildIdle, kGroupIdle, build->second.Binary};
    sys::ChangeResult svc = sys::RenderToFile("systemd/lsphp.service.tmpl", paths::At(unitPath(service)), vv, 0644);
    if (svc.err) return base::Fail(svc.err);

    plan->units.insert(service);
    plan->units.insert(socket);
    // Pruning compares these with a directory listing, so only the last part is kept:
    // .../_pools/alice-84 becomes alice-84.
    plan->iniDirs.insert(iniDir.substr(iniDir.rfind('/') + 1));
    sockets.push_back(socket);
    if (sock.changed) changedSockets.push_back(socket);
    // A changed socket counts as a changed service too, so changedServices is non-empty whenever
    // one of the four files changed, and it alone decides about daemon-reload below.
    if (ini.changed || cage.changed || sock.changed || svc.changed) changedServices.push_back(service);
  }

  for (const state::Domain& site : servable) {
    auto account = table.find(site.Account);
    if (account == table.end() || account->second.State != "active") continue;
    const std::string pool = site.PHPPoolName();
    // Sites that share a pool get the same socket. A site whose pool was skipped above gets no
    // entry.
    if (plan->units.count(lsphpServiceUnit(site.PHP, pool))) plan->socketFor[site.Name] = lsphpSocketPath(site.PHP, pool);
  }
  if (sockets.empty()) return std::shared_ptr<const lsphpPlan>(plan);

  std::sort(sockets.begin(), sockets.end());
  // Has to come before the other systemctl calls, since systemd works from the definitions it has
  // loaded, not from the files.
  if (!changedServices.empty())
    if (base::Error err = systemctl({"daemon-reload"})) return base::Fail(err);
  // A failed unit may have hit its start limit, and systemd refuses to start it until that counter
  // is reset.
  if (base::Error err = resetFailedLSPHP(sockets)) return base::Fail(err);
  std::sort(changedSockets.begin(), changedSockets.end());
  // systemd refuses to start a socket while its service is already running, hence the stop first.
  // The result of the stop is ignored, as a new service has nothing to stop; a failed socket
  // restart ends the reconcile.
  for (const std::string& socket : changedSockets) {
    (void)systemctl({"stop", serviceOf(socket)});
    if (base::Error err = systemctl({"restart", socket})) return base::Fail(base::Errorf("restart %s: %w", socket, err));
  }
  // Covers all sockets, not just the changed ones, so one that was stopped in the meantime listens
  // again.
  if (base::Error err = Services().EnableNow(sockets))
    return base::Fail(base::Errorf("start the PHP sockets: %w", err));
  if (!changedServices.empty()) {
    std::sort(changedServices.begin(), changedServices.end());
    // try-restart touches running services only. An idle pool, or one stopped in the loop above,
    // stays down and picks up the new files at its next connection.
    if (base::Error err = systemctl(withVerbs({"try-restart"}, changedServices)))
      return base::Fail(base::Errorf("restart %s: %w", textfmt::Join(changedServices, " "), err));
    ctx.Logf("PHP services (LiteSpeed, caged): %d rendered", changedServices.size());
  }
  return std::shared_ptr<const lsphpPlan>(plan);
}

base::Error resetFailedLSPHP(const std::vector<std::string>& sockets) {
  std::vector<std::string> units;
  for (const std::string& socket : sockets) {
    units.push_back(socket);
    units.push_back(serviceOf(socket));
  }
  const unitPropTable props = unitProps(units, {"Id", "ActiveState"});
  std::vector<std::string> failed;
  // A unit that systemctl did not report is taken as not failed, so when the query itself fails
  // nothing is reset and no error is returned.
  for (const std::string& unit : units)
    if (auto it = props.find(unit); it != props.end()) {
      auto state = it->second.find("ActiveState");
      if (state != it->second.end() && state->second == "failed") failed.push_back(unit);
    }
  if (failed.empty()) return {};
  return systemctl(withVerbs({"reset-failed"}, failed));
}

base::Error pruneLSPHPServices(opreg::Ctx& ctx, const lsphpPlan* plan) {
  static const lsphpPlan none;
  // A null plan is read as an empty one, which makes every unit found below stale.
  const lsphpPlan& p = plan ? *plan : none;
  std::vector<std::string> stale, staleSockets, staleServices;
  for (const std::string& unit : lsphpUnitFiles()) {
    if (p.units.count(unit)) continue;
    stale.push_back(unit);
    (unit.ends_with(".socket") ? staleSockets : staleServices).push_back(unit);
  }
  if (!stale.empty()) {
    // Sockets go first: one still listening could start its service again right after the stop.
    // Errors are ignored here, because the files are to go even if systemd no longer knows the
    // units.
    if (!staleSockets.empty()) (void)systemctl(withVerbs({"disable", "--now"}, staleSockets));
    if (!staleServices.empty()) (void)systemctl(withVerbs({"stop"}, staleServices));
    for (const std::string& unit : stale) {
      const std::string path = paths::At(unitPath(unit));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
      if (base::Error err = removeAll(unitPath(unit) + ".d")) return err;
    }
    // Only after the files are gone does a reload make systemd drop the units; the reset then
    // clears those it still remembers as failed.
    if (base::Error err = systemctl({"daemon-reload"})) return err;
    (void)systemctl(withVerbs({"reset-failed"}, stale));
    ctx.Logf("PHP services (LiteSpeed, caged): %d unit(s) removed", stale.size());
  }

  std::set<std::string> liveSockets;
  // Reduced to base names to match the directory listing, so /run/kelvra/lsphp/alice-84.sock
  // becomes alice-84.sock.
  for (const auto& [site, path] : p.socketFor) liveSockets.insert(path.substr(path.rfind('/') + 1));
  for (const std::string& name : entriesOf(kLSPHPSocketDir))
    if (!liveSockets.count(name)) (void)removeAll(std::string(kLSPHPSocketDir) + "/" + name);

  // Without a plan PHP runs uncaged and still reads these directories, so they may go only when
  // there is one.
  if (plan) {
    // The per-site ini directories of uncaged PHP.
    for (const std::string& name : entriesOf(litespeed::kPHPIniDir)) {
      const std::string path = std::string(litespeed::kPHPIniDir) + "/" + name;
      struct stat st{};
      // Names starting with an underscore are not sites; kLSPHPPoolsDir itself ends in one. lstat
      // does not follow links, so a link to a directory is left alone.
      if (name.starts_with('_') || ::lstat(paths::At(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (base::Error err = removeAll(path)) return err;
    }
  }
  if (p.iniDirs.empty()) return removeAll(std::string(kLSPHPPoolsDir));
  return sys::RemoveStaleTree(paths::At(std::string(kLSPHPPoolsDir)), p.iniDirs).err;
}

// Drop-in directories such as kelvra-lsphp84-alice.service.d end in ".d" and are not listed;
// pruning removes them along with their unit.
std::vector<std::string> lsphpUnitFiles() {
  std::vector<std::string> out;
  for (const std::string& name : entriesOf(kUnitDir))
    if (name.starts_with("kelvra-lsphp") && (name.ends_with(".service") || name.ends_with(".socket")))
      out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

bool lsphpUnitIsAccounts(const std::string& unit, const std::string& account) {
  // For alice this takes kelvra-lsphp84-alice.service and kelvra-lsphp84-alice.blog.service, but
  // not kelvra-lsphp84-alice2.service, because a dot must follow the account name. QuoteMeta keeps
  // special characters in the name literal.
  const RE2 re("^kelvra-lsphp[0-9]+-" + RE2::QuoteMeta(account) + R"((\.[^/]+)?\.service$)");
  return RE2::PartialMatch(unit, re);
}

std::vector<std::string> lsphpUnitsFor(const std::string& account) {
  std::vector<std::string> out;
  for (const std::string& name : entriesOf(kUnitDir))
    if (name.starts_with("kelvra-lsphp") && name.ends_with(".service") && lsphpUnitIsAccounts(name, account))
      out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

unitPropTable unitProps(const std::vector<std::string>& units, const std::vector<std::string>& props) {
  // Without unit names, systemctl show would print the manager's own properties instead. `props`
  // has to include "Id", since parseUnitProps drops blocks that lack it.
  if (units.empty()) return {};
  sys::Args args{"show", "--property=" + textfmt::Join(props, ",")};
  args.insert(args.end(), units.begin(), units.end());
  auto out = Services().SystemctlOutput(args);
  if (!out) return {};
  return parseUnitProps(*out);
}

// The text is one block of Name=value lines per unit, with a blank line between blocks.
// "Id=a.service", "ActiveState=active" and a blank line give table["a.service"]["ActiveState"] =
// "active".
unitPropTable parseUnitProps(std::string_view text) {
  unitPropTable table;
  std::map<std::string, std::string> block;
  auto close = [&] {
    if (auto id = block.find("Id"); id != block.end()) table[id->second] = block;
    block.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Several blank lines in a row do no harm: closing an empty block adds nothing.
    if (line.empty()) {
      close();
      continue;
    }
    // Splits at the first '=' only, so a value may hold more of them. Lines without one are
    // skipped.
    if (size_t eq = line.find('='); eq != std::string_view::npos)
      block[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // The last block usually has no blank line after it and would be lost without this.
  close();
  return table;
}

std::map<std::string, std::vector<int>> strayLSPHP(const std::vector<const state::Account*>& accounts) {
  std::map<std::string, std::vector<int>> out;
  const std::map<uint32_t, std::string> byUID = accountUIDs(accounts);
  if (byUID.empty()) return out;
  auto entries = base::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    char* end = nullptr;
    long pid = std::strtol(e.name.c_str(), &end, 10);
    // Keeps the numeric names only: "1234" is a process, "self" and "meminfo" are not.
    if (e.name.empty() || *end || pid <= 0) continue;
    if (!isLSPHP(static_cast<int>(pid))) continue;
    uint32_t uid = 0;
    if (!realUID(static_cast<int>(pid), uid)) continue;
    auto account = byUID.find(uid);
    if (account == byUID.end()) continue;
    // If the file cannot be read, `cgroup` stays empty and the process is listed as stray;
    // termIfStillStray needs a successful read before it signals.
    std::string cgroup;
    (void)readProc(static_cast<int>(pid), "cgroup", cgroup);
    if (cgroup.find(kCageGroup) == std::string::npos) out[account->second].push_back(static_cast<int>(pid));
  }
  return out;
}

void endStrayLSPHP(opreg::Ctx& ctx, const std::vector<const state::Account*>& accounts) {
  const auto strays = strayLSPHP(accounts);
  if (strays.empty()) return;
  std::vector<std::string> names;
  for (const auto& [name, pids] : strays) {
    names.push_back(name);
    for (int pid : pids) termIfStillStray(pid);
  }
  ctx.Logf("ended the uncaged PHP LiteSpeed had started for %s", textfmt::Join(names, ", "));
}

std::vector<account::IsolationPool> lsphpPoolStates(const std::string& account) {
  const std::vector<std::string> services = lsphpUnitsFor(account);
  if (services.empty()) return {};
  std::vector<std::string> units;
  for (const std::string& s : services) {
    units.push_back(s);
    units.push_back(socketOf(s));
  }
  // One call covers the services and sockets together. If it fails, each lookup below yields an
  // empty string and the flags taken from systemd are false.
  const unitPropTable props = unitProps(units, {"Id", "ActiveState", "ProtectHome"});
  auto prop = [&](const std::string& unit, const char* name) {
    auto u = props.find(unit);
    if (u == props.end()) return std::string();
    auto v = u->second.find(name);
    return v == u->second.end() ? std::string() : v->second;
  };
  std::vector<account::IsolationPool> out;
  for (const std::string& s : services) {
    const std::string socket = socketOf(s);
    account::IsolationPool p;
    p.Unit = s;
    struct stat st{};
    p.DropIn = ::stat(paths::At(dropInPath(s)).c_str(), &st) == 0;
    p.Active = prop(s, "ActiveState") == "active";
    // This is what systemd has loaded, whereas DropIn above only says that the file exists; the
    // two can differ until a daemon-reload and restart.
    p.Applied = prop(s, "ProtectHome") == "tmpfs";
    p.OnDemand = true;
    // Listening without Active is the normal state of a pool that has no requests, not a fault.
    p.Listening = prop(socket, "ActiveState") == "active";
    p.Failed = prop(s, "ActiveState") == "failed" || prop(socket, "ActiveState") == "failed";
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> litespeedCageWarnings(const std::vector<state::Account>& accounts) {
  std::vector<std::string> out;
  std::map<std::string, const state::Account*> byName;
  std::vector<const state::Account*> list;
  for (const state::Account& a : accounts) {
    // Both containers point into `accounts`, which has to stay unchanged during the call.
    byName[a.Username] = &a;
    list.push_back(&a);
  }
  // If the domains cannot be loaded, this check is left out and the one for strays still runs.
  if (auto sites = state::ListDomains()) {
    std::vector<std::string> missing;
    for (const state::Domain& site : *sites) {
      auto a = byName.find(site.Account);
      if (a == byName.end() || a->second->State != "active") continue;
      struct stat st{};
      if (::stat(paths::At(unitPath(lsphpServiceUnit(site.PHP, site.PHPPoolName()))).c_str(), &st) != 0)
        missing.push_back(site.Name + " (" + site.Account + ")");
    }
    std::sort(missing.begin(), missing.end());
    if (!missing.empty())
      out.push_back("no PHP service for " + textfmt::Join(missing, ", ") +
                    " — these sites answer 503 (kelvctl reconcile)");
  }
  const auto strays = strayLSPHP(list);
  if (!strays.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, pids] : strays) names.push_back(name);
    out.push_back("PHP of " + textfmt::Join(names, ", ") +
                  " is running outside its caged service, started by the webserver (kelvctl reconcile)");
  }
  return out;
}

}  // namespace kelvra::web
