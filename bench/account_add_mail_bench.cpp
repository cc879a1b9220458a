// account add and domain add on a mail node: the kelvctl just built in a bed
// of the daemon test bed, given the db, web and mail roles from the bed's
// offline packages (MariaDB, nginx, PHP-FPM, Postfix, Dovecot and Rspamd
// running), as the main job's node has them. Each
// add's wall time, the CPU time the whole bed spent meanwhile (its cgroup's
// usage: kelvctl, systemd's reloads, the daemons' reloads) and how often it
// had systemd reload its units: a daemon-reload, or the one each systemctl
// enable or disable runs by itself (systemctl is wrapped to count them).
//   KELVRA_BUILD_DIR=build build/bench/account_add_mail_bench [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// Runs a kelvctl command in the bed and prints "<wall ms> <reloads>".
constexpr const char* kTimed = R"~(set -e
: >/run/kv-systemctl.log
t0=$(date +%s%N)
"$@" >/run/kv-timed.out 2>&1 || { cat /run/kv-timed.out >&2; exit 1; }
t1=$(date +%s%N)
echo "$(( (t1 - t0) / 1000000 )) $(grep -cE '^(daemon-reload|enable|disable|reenable)( |$)' /run/kv-systemctl.log || true)"
)~";

constexpr const char* kSystemctlCounter = R"(#!/bin/sh
echo "$*" >> /run/kv-systemctl.log
exec /usr/bin/systemctl "$@"
)";

struct Figures {
  std::vector<double> wall, cpu, reloads;
};

// The CPU time the bed's cgroup has used, in ms (0 where it has none to read).
double bedCPU(const Bed& bed) {
  for (const std::string& cg : bed.HostCgroups()) {
    std::string stat = kelvra::testing::ReadFile(cg + "/cpu.stat");
    if (auto at = stat.find("usage_usec "); at != std::string::npos) return std::atof(stat.c_str() + at + 11) / 1e3;
  }
  return 0;
}

bool timed(Bed& bed, const std::vector<std::string>& args, Figures& f, std::string* calls = nullptr) {
  const double cpu0 = bedCPU(bed);
  std::vector<std::string> argv{"bash", "-c", kTimed, "timed", bed.Kelvctl()};
  argv.insert(argv.end(), args.begin(), args.end());
  BedResult r = bed.Exec(argv);
  const double cpu = bedCPU(bed) - cpu0;
  if (r.status != 0) {
    std::fprintf(stderr, "kelvctl");
    for (auto& a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, ": %s%s\n", r.out.c_str(), r.err.c_str());
    return false;
  }
  std::istringstream in(r.out);
  double w = 0, n = 0;
  in >> w >> n;
  f.wall.push_back(w);
  f.cpu.push_back(cpu);
  if (calls) *calls = bed.ReadFile("/run/kv-systemctl.log");
  f.reloads.push_back(n);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* what, const Figures& f) {
  std::printf("%-12s median wall %5.0f ms, bed CPU %5.0f ms, systemd reloads %.0f (of %zu rounds; best wall %.0f ms)\n",
              what, median(f.wall), median(f.cpu), median(f.reloads), f.wall.size(),
              f.wall.empty() ? 0.0 : *std::min_element(f.wall.begin(), f.wall.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bed bed;
  if (BedResult p = bed.UseOfflinePackages(); p.status != 0) {
    std::fprintf(stderr, "offline packages: %s%s\n", p.out.c_str(), p.err.c_str());
    return 1;
  }
  // The node's settings as the main job gives them before its roles: the
  // bed's own packages, and no log watchers (the bed's fail2ban cannot read
  // the journal).
  BedResult r = bed.Sh(
      "mkdir -p /etc/kelvra && cat >/etc/kelvra/node.yaml <<EOF\n"
      "hostname: mail.bench.test\nroles: []\nwebserver: nginx\nipv4: 127.0.0.1\n"
      "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\n"
      "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
      "acme_email: ops@example.com\nfirewall:\n  watch:\n    disabled:\n"
      "      - sshd\n      - dovecot\n      - postfix\n      - postfix-sasl\n      - rspamd\n"
      "$(cat /srv/kb-repo/wp-cli.yaml 2>/dev/null)\nEOF\n");
  if (r.status != 0) {
    std::fprintf(stderr, "node.yaml: %s%s\n", r.out.c_str(), r.err.c_str());
    return 1;
  }
  for (const char* role : {"db", "web", "mail"}) {
    r = bed.RunKelvctl({"role", "add", role});
    if (r.status != 0) {
      std::fprintf(stderr, "role add %s: %s%s\n", role, r.out.c_str(), r.err.c_str());
      return 1;
    }
  }
  bed.WriteFile("/usr/local/sbin/systemctl", kSystemctlCounter, 0755);
  Figures account, domain;
  // A first account and domain, not counted: whatever the first one writes once.
  if (!timed(bed, {"account", "add", "kvwarm"}, account) ||
      !timed(bed, {"domain", "add", "warm.bench.test", "--account", "kvwarm", "--no-ssl"}, domain))
    return 1;
  account = {};
  domain = {};
  std::string accountCalls, domainCalls;
  for (int i = 0; i < rounds; i++) {
    const std::string name = "kvb" + std::to_string(i);
    if (!timed(bed, {"account", "add", name}, account, &accountCalls) ||
        !timed(bed, {"domain", "add", name + ".bench.test", "--account", name, "--no-ssl"}, domain, &domainCalls))
      return 1;
  }
  std::printf("on a node with the db, web and mail roles (MariaDB, nginx, PHP-FPM, Postfix, Dovecot, Rspamd):\n");
  print("account add", account);
  print("domain add", domain);
  std::printf("\nsystemctl as the last account add ran it:\n%s", accountCalls.c_str());
  std::printf("\nsystemctl as the last domain add ran it:\n%s", domainCalls.c_str());
  return 0;
}
