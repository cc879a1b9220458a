/*
 * Installs the packages a web server provider needs, checks that the node's servers answer, and
 * removes the components its provider does not use. A static component table drives both
 * directions: a provider name selects entries from it, installation adds the packages those
 * entries lack, and cleanup walks the entries left over. The check goes from systemd's unit state
 * to a real HTTP exchange over a loopback socket. Cleanup stops the unit, deletes Kelvra's own
 * configuration, archives the /etc directory and purges only after a simulated apt run shows
 * nothing that must stay.
 */
#include "web/webserver_switch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <re2/re2.h>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "textfmt/text.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "update/packages.hpp"
#include "update/upkeep.hpp"
#include "web/backend.hpp"
#include "web/litespeed.hpp"
#include "web/litespeed_install.hpp"
#include "web/services.hpp"
#include "web/webserver.hpp"

namespace kelvra::web {

namespace {

using base::Fd;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline thus
// still polls once without blocking.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Expects a non-blocking socket: connect then returns EINPROGRESS at once and poll bounds the wait
// to `ms`.
base::Error connectWithin(int fd, const sockaddr_in& sa, int ms) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  if (errno != EINPROGRESS) return base::Errno(errno);
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, ms);
  if (n == 0) return base::New("i/o timeout");
  if (n < 0) return base::Errno(errno);
  // Writable only means the attempt has ended. A refused connection wakes poll too, and its reason
  // is found in SO_ERROR.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  return soerr ? base::Errno(soerr) : base::Error();
}

// UTC to the second, with no colons or spaces, so it fits in a file name and archives of one
// component sort by age.
std::string archiveStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

bool inUseBy(const std::vector<const webComponent*>& inUse, const webComponent& c) {
  return std::any_of(inUse.begin(), inUse.end(), [&](const webComponent* u) { return u->Name == c.Name; });
}

}  // namespace

const std::vector<webComponent>& webComponents() {
  // Built once and never changed, so the pointers providerComponents hands out stay valid for the
  // life of the process. Apache's enabled entry is listed before the file it links to, so a
  // removal that stops between the two leaves no dangling link.
  static const std::vector<webComponent> table = {
      {"nginx", "nginx.service", {"nginx"}, {"/etc/nginx/conf.d/kelvra.conf"}, "/etc/nginx"},
      {"apache",
       "apache2.service",
       {"apache2", "libapache2-mod-fcgid"},
       {"/etc/apache2/conf-enabled/kelvra.conf", "/etc/apache2/conf-available/kelvra.conf"},
       "/etc/apache2"},
      {"litespeed", std::string(litespeed::kUnit), {"openlitespeed"}, {}, "/usr/local/lsws/conf"},
  };
  return table;
}

// The result follows the table's order. A name not handled here gives an empty list: installation
// then does nothing, and cleanup takes every component as unused, so a new provider has to be
// added here first.
std::vector<const webComponent*> providerComponents(std::string_view provider) {
  std::vector<std::string_view> names;
  if (provider == "nginx_apache") names = {"nginx", "apache"};
  else if (provider == "nginx" || provider == "apache" || provider == "litespeed") names = {provider};
  std::vector<const webComponent*> out;
  for (const webComponent& c : webComponents())
    for (std::string_view n : names)
      if (c.Name == n) out.push_back(&c);
  return out;
}

base::Error ensureWebserverPackages(opreg::Ctx& ctx, const state::NodeState& node, std::string_view provider) {
  if (provider == "litespeed") return ensureLiteSpeedInstalled(ctx, node);
  // The follow-up steps run only for a component that lacked a package. With apache2 present and
  // libapache2-mod-fcgid absent, just the latter is installed, and Apache is still configured
  // afterwards.
  for (const webComponent* c : providerComponents(provider)) {
    auto installed = update::installedPackages(c->Packages);
    if (!installed) return installed.error();
    std::vector<std::string> missing;
    for (const std::string& p : c->Packages)
      if (std::find(installed->begin(), installed->end(), p) == installed->end()) missing.push_back(p);
    if (missing.empty()) continue;
    ctx.Logf("installing %s (%s)", c->Name, textfmt::Join(missing, " "));
    if (base::Error err = sys::AptInstall(missing)) return err;
    if (c->Name == "nginx") {
      ::unlink(paths::At("/etc/nginx/sites-enabled/default").c_str());
    } else if (c->Name == "apache") {
      if (base::Error err = configureApache()) return err;
    }
  }
  return {};
}

// Any status line counts, a 404 included: the question is whether an HTTP server answers, not what
// it serves. Connecting may take five seconds, and sending and reading share another five.
base::Error httpAnswers(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Without a colon, npos + 1 wraps to 0 and atoi reads from the start of the text; the check
  // below returns before that port is used.
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return base::Errorf("nothing is listening on %s: %v", address, base::New("not an IPv4 address and port"));
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.get() < 0) return base::Errorf("nothing is listening on %s: %v", address, base::Errno(errno));
  if (base::Error err = connectWithin(s.get(), sa, 5000))
    return base::Errorf("nothing is listening on %s: %v", address, err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string request =
      "HEAD /.well-known/acme-challenge/kelvra-probe HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // send may take only part of the request, so the loop continues from `sent`. MSG_NOSIGNAL turns
  // a connection closed by the peer into an EPIPE error instead of a signal that would end the
  // process.
  for (size_t sent = 0; sent < request.size();) {
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0)
      return base::Errorf("%s accepted the connection but not the request: %v", address, base::New("i/o timeout"));
    ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return base::Errorf("%s accepted the connection but not the request: %v", address, base::Errno(errno));
    sent += static_cast<size_t>(n);
  }
  std::string line;
  char buf[4096];
  // Reads until the first newline, at most 4096 bytes in total: each recv asks only for the room
  // left. A timeout, an error or a close just ends the loop, and the check below judges what
  // arrived.
  while (line.find('\n') == std::string::npos && line.size() < sizeof buf) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t n = ::recv(s.get(), buf, sizeof buf - line.size(), 0);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t nl = line.find('\n');
  if (nl == std::string::npos || !line.starts_with("HTTP/"))
    return base::Errorf("%s did not answer with an HTTP status line", address);
  return {};
}

// RunQ's error is true when is-active exits non-zero, so a true condition means the unit is down.
// Behind nginx, Apache is also asked directly on its backend address, since an answer on port 80
// proves only that nginx works.
base::Error webserverServing(const state::NodeState& node) {
  const std::string unit = node.Webserver == "apache"      ? "apache2.service"
                           : node.Webserver == "litespeed" ? std::string(litespeed::kUnit)
                                                           : "nginx.service";
  if (sys::RunQ("systemctl", {"is-active", "--quiet", unit})) return base::Errorf("%s is not active", unit);
  if (base::Error err = httpAnswers("127.0.0.1:80")) return err;
  if (node.Webserver == "nginx_apache") {
    if (sys::RunQ("systemctl", {"is-active", "--quiet", "apache2.service"}))
      return base::New("apache2.service is not active");
    if (base::Error err = Services().ApacheHoldsBackend()) return err;
    return httpAnswers(apacheBackend());
  }
  return {};
}

// Picks from apt's removal list what must stay: packages of components in use, Kelvra's own, PHP,
// the databases and versioned kernel packages. The kernel pattern needs a version and a build
// number: linux-image-6.8.0-45-generic matches, the metapackage linux-image-generic does not.
std::vector<std::string> unsafeRemovals(const std::vector<std::string>& removed,
                                        const std::vector<const webComponent*>& inUse) {
  static const RE2 kernel(R"(^linux-[a-z0-9.+-]*?-(\d+(?:\.\d+)*-\d+(?:-[a-z0-9-]+)?)$)");
  std::vector<std::string> out;
  for (const std::string& p : removed) {
    bool used = false;
    for (const webComponent* c : inUse)
      used = used || std::find(c->Packages.begin(), c->Packages.end(), p) != c->Packages.end();
    if (used || p.starts_with("kelvra-") || RE2::FullMatch(p, kernel) || p.starts_with("php") ||
        p.starts_with("mariadb-") || p.starts_with("mysql-"))
      out.push_back(p);
  }
  return out;
}

base::Error archiveDir(opreg::Ctx& ctx, const std::string& dir, const std::string& name) {
  const std::string path = paths::At(dir);
  struct stat st{};
  // A directory that does not exist is a success with no archive.
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string archives = paths::At(kWebserverArchiveDir);
  if (base::Error err = base::MkdirAll(archives, 0700)) return err;
  const std::string archive = base::Sprintf("%s/%s-etc-%s.tar.gz", archives, name, archiveStamp());
  // tar enters the parent and packs the last component, so /etc/nginx is stored as nginx/ rather
  // than under its full path. `dir` must not end in a slash, or that component would be empty.
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (base::Error err = sys::RunQ("tar", {"-czf", archive, "-C", parent, path.substr(slash + 1)}))
    return base::Errorf("archiving %s: %w", dir, err);
  ctx.Logf("archived %s to %s", dir, archive);
  return {};
}

base::Error removeWebComponent(opreg::Ctx& ctx, bool keepPackages, const std::vector<const webComponent*>& inUse,
                               const webComponent& c) {
  // The unit is stopped while its package is still there; a failure to stop it does not end the
  // cleanup.
  if (sys::UnitExists(c.Unit)) (void)sys::RunQ("systemctl", {"disable", "--now", c.Unit});
  for (const std::string& f : c.ConfigFiles) {
    const std::string path = paths::At(f);
    if (::unlink(path.c_str()) == 0) ctx.Logf("removed %s", f);
    else if (errno != ENOENT) return base::PathError("remove", path, errno);
  }
  auto installed = update::installedPackages(c.Packages);
  if (!installed) return installed.error();
  std::vector<std::string> present;
  for (const std::string& p : c.Packages)
    if (std::find(installed->begin(), installed->end(), p) != installed->end()) present.push_back(p);
  // Everything up to here also runs with keepPackages, and an absent unit, file or package is
  // skipped, so a repeated cleanup passes through without error.
  if (present.empty()) return {};
  if (keepPackages) {
    ctx.Logf("%s is no longer used; its packages stay installed (--keep-packages)", c.Name);
    return {};
  }
  // Purging deletes the package's configuration, so a failed archive ends the removal here. The
  // archive precedes the simulation, so a component that is then kept has one too.
  if (base::Error err = archiveDir(ctx, c.EtcDir, c.Name)) return err;
  std::vector<std::string> args{"purge", "--auto-remove", "-y"};
  args.insert(args.end(), present.begin(), present.end());
  // The simulation gets the very arguments of the real run, so --auto-remove's extra packages are
  // in the list being judged. One package that must stay keeps the whole component installed, with
  // a warning rather than an error.
  auto removed = update::simulateRemoval(args);
  if (!removed) return removed.error();
  if (std::vector<std::string> unsafe = unsafeRemovals(*removed, inUse); !unsafe.empty()) {
    ctx.Warnf("not removing %s: apt would also remove %s", c.Name, textfmt::Join(unsafe, " "));
    return {};
  }
  ctx.Logf("removing %s: %s", c.Name, textfmt::Join(*removed, " "));
  return sys::RunV("apt-get", args);
}

// What stays is decided by node.Webserver, so the node must already name the new provider when
// this is called. The first error ends the pass and leaves later components as they are.
base::Error cleanupWebserverProvider(opreg::Ctx& ctx, const state::NodeState& node, bool keepPackages) {
  const std::vector<const webComponent*> inUse = providerComponents(node.Webserver);
  for (const webComponent& c : webComponents()) {
    if (inUseBy(inUse, c)) continue;
    if (base::Error err = removeWebComponent(ctx, keepPackages, inUse, c)) return err;
  }
  return {};
}

}  // namespace kelvra::web
