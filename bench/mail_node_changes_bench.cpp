// `account add` and `domain add` on a mail node, end to end: the shipped
// kelvctl in a daemon test bed of its own booted as a web and mail node
// (nginx, Postfix, Dovecot, Rspamd, Redis under the bed's systemd), three
// accounts with a domain and a mailbox each made first. Each operation runs
// 5 times; printed are its wall time, the CPU of kelvctl and what it
// started, how often Rspamd loaded its rule module meanwhile (once per
// reload, per process that loads it), and how often the operation had
// systemd reload its units: a daemon-reload, or the one each systemctl
// enable or disable runs by itself (systemctl is wrapped to count them).
//   KELVRA_BUILD_DIR=build build/bench/mail_node_changes_bench
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "testsupport/bed.hpp"

namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// "wall cpu" in seconds of one command, its children's CPU included.
constexpr const char* kTimed = R"(
import resource, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
if r.returncode != 0:
    sys.stderr.write(r.stderr.decode())
    sys.exit(1)
print("%.3f %.3f" % (wall, u.ru_utime + u.ru_stime))
)";

// Logs each systemctl call of the node's before running the real one.
constexpr const char* kSystemctlCounter = R"(#!/bin/sh
echo "$*" >> /run/kv-systemctl.log
exec /usr/bin/systemctl "$@"
)";

struct Figure {
  double best = 1e18, wall = 0, cpu = 0;
  int n = 0, reloads = 0;  // reloads: the most one run made
};

}  // namespace

int main() {
  Bed b;
  BedResult setup = b.Sh(std::string("set -e\n") + kelvra::testing::kBedPHP82Layout + kelvra::testing::kBedSitePages +
                         "printf '#!/bin/sh\\necho \"user quota on / (/dev/root) is on\"\\n' >/usr/local/sbin/quotaon\n"
                         "printf '#!/bin/sh\\nexit 0\\n' >/usr/local/sbin/setquota\n"
                         "chmod 0755 /usr/local/sbin/quotaon /usr/local/sbin/setquota\n"
                         "systemctl start mariadb\n");
  if (setup.status != 0) {
    std::fprintf(stderr, "setup: %s%s\n", setup.out.c_str(), setup.err.c_str());
    return 1;
  }
  b.WriteFile("/usr/local/bin/kvtimed", kTimed, 0755);
  b.WriteFile("/etc/kelvra/node.yaml",
              "hostname: web1.example\nroles:\n  - web\n  - mail\nwebserver: nginx\nipv4: 127.0.0.1\n"
              "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
  auto kelvctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), b.Kelvctl());
    return b.Exec(args);
  };
  for (const char* name : {"ali", "bob", "carol"}) {
    const std::string domain = std::string(name) + ".test";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"account", "add", name}, {"domain", "add", domain, "--account", name},
          {"mailbox", "add", std::string(name) + "@" + domain, "--password", std::string(name) + "-Mail-Pass-1"}}) {
      BedResult r = kelvctl(args);
      if (r.status != 0) {
        std::fprintf(stderr, "%s: %s%s\n", args[0].c_str(), r.out.c_str(), r.err.c_str());
        return 1;
      }
    }
  }
  b.WriteFile("/usr/local/sbin/systemctl", kSystemctlCounter, 0755);
  auto loads = [&] {
    BedResult r = b.Sh("journalctl -u rspamd --no-pager | grep -c 'kelvra mail rules loaded' || true");
    return std::atoi(r.out.c_str());
  };
  auto timed = [&](Figure& f, const std::vector<std::string>& args) {
    b.WriteFile("/run/kv-systemctl.log", "", 0644);
    std::vector<std::string> argv = {"python3", "/usr/local/bin/kvtimed", b.Kelvctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    BedResult r = b.Exec(argv);
    BedResult reloads =
        b.Sh("grep -cE '^(daemon-reload|enable|disable|reenable)( |$)' /run/kv-systemctl.log || true");
    f.reloads = std::max(f.reloads, std::atoi(reloads.out.c_str()));
    double wall = 0, cpu = 0;
    if (r.status != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &wall, &cpu) != 2) {
      std::fprintf(stderr, "%s: %s%s\n", args[0].c_str(), r.out.c_str(), r.err.c_str());
      return false;
    }
    f.best = std::min(f.best, wall), f.wall += wall, f.cpu += cpu, f.n++;
    return true;
  };
  Figure account, domain;
  const int before = loads();
  int afterAccounts = before;
  for (int i = 0; i < 5; i++) {
    const std::string name = kelvra::base::Sprintf("bench%d", i);
    if (!timed(account, {"account", "add", name})) return 1;
  }
  afterAccounts = loads();
  for (int i = 0; i < 5; i++) {
    const std::string name = kelvra::base::Sprintf("bench%d", i);
    if (!timed(domain, {"domain", "add", name + ".test", "--account", name})) return 1;
  }
  const int afterDomains = loads();
  std::printf("a web and mail node in the bed, 3 accounts made first, 5 runs each:\n");
  std::printf("  account add: wall best %.2f s, mean %.2f s; CPU mean %.2f s; rule module loads %d; systemd reloads %d\n",
              account.best, account.wall / account.n, account.cpu / account.n, afterAccounts - before,
              account.reloads);
  std::printf("  domain add:  wall best %.2f s, mean %.2f s; CPU mean %.2f s; rule module loads %d; systemd reloads %d\n",
              domain.best, domain.wall / domain.n, domain.cpu / domain.n, afterDomains - afterAccounts,
              domain.reloads);
  return 0;
}
