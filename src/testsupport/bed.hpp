// The daemon test bed: a booted systemd container (scripts/testbed.sh) with the
// daemons kelvctl drives installed, for tests that need real systemd units and
// real daemons. Each bed is a throwaway overlay over the cached image, on a
// network of its own (only its loopback), with the build directory bound
// read-only at /usr/lib/kelvra-build, where the tests run the kelvctl just
// built, inside, as root: wherever the checkout lies (/tmp, /home), that one
// is seen by every process of the bed, as the packaged /usr/bin/kelvctl would
// be: an account's session cage and a PHP pool have a /tmp of their own and
// see no other home. It is bound at its own path too, so a path of the build
// names the same file inside, except under /home, where the bed's node would
// read it as an account's: BuildDir() says where the bed sees it. The daemons are installed but not enabled: a test
// starts what it needs.
//
// Not thread-safe: one test thread drives a bed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvra::testing {

struct BedResult {
  int status = -1;  // exit status, or 128+signal; -1 when it could not run
  std::string out;
  std::string err;
};

class Bed {
 public:
  // The executable's one bed: booted on first use, powered off at exit.
  static Bed& Shared();

  // Boots a bed of its own over the image of a suite: "bookworm" (Debian 12,
  // the default) or "trixie" (Debian 13, for the daemons whose Debian 12
  // versions are too old). The image is built first when it is not cached.
  // Throws std::runtime_error when the bed does not come up.
  Bed();
  explicit Bed(const std::string& suite);
  // Powers the bed off (bounded) and removes what it left on the host.
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  // Runs argv as root inside the bed (all its namespaces, a clean environment).
  BedResult Exec(const std::vector<std::string>& argv, const std::string& input = "");
  // bash -c script inside.
  BedResult Sh(const std::string& script);
  // The kelvctl just built, run inside as root with `args`.
  BedResult RunKelvctl(std::vector<std::string> args, const std::string& input = "");
  // Runs argv inside as `user`: its uid, primary group and groups, and HOME,
  // USER, LOGNAME and SHELL from its passwd entry, as runuser -u would, but
  // through setpriv, which opens no PAM session: a process of the account's
  // (its pool, its tools) rather than a login, so the session cage of an
  // isolating node does not close around it.
  BedResult ExecAs(const std::string& user, const std::vector<std::string>& argv, const std::string& input = "");
  // The kelvctl just built, run by an account user (ExecAs), so that its
  // calls go over the account socket.
  BedResult RunKelvctlAs(const std::string& user, std::vector<std::string> args, const std::string& input = "");
  // Runs argv as a transient unit of the bed's systemd (systemd-run --wait
  // --pipe), with unit properties such as "Slice=x.slice" or "User=web1":
  // for what must run in a unit's cgroup or under its settings.
  BedResult RunUnit(const std::vector<std::string>& argv, const std::vector<std::string>& properties = {},
                    const std::string& input = "");
  // Runs a program of the host in the bed's network namespace only
  // (`nsenter -n`): how the host reaches a daemon listening in the bed.
  BedResult HostNet(const std::vector<std::string>& argv, const std::string& input = "");

  void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  // Empty when missing.
  std::string ReadFile(const std::string& path);
  // The path of a file inside the bed as the host reaches it (through the
  // root of the bed's PID 1), for host code that works on the bed's files.
  std::string HostPath(const std::string& path) const;

  // The offline bed's package source, apt and dpkg-query, as the main job
  // has them (scripts/bed-packages.sh): a local source for the node's
  // `updates.repo.url` (file:/srv/kb-repo), apt-get without 'update', and
  // the image's PowerDNS 4.7 reported on the 5.1 branch the node runs, for
  // tests whose reconcile runs the dns role. Once per bed; a failure says
  // what the script printed.
  BedResult UseOfflinePackages();
  // Takes the stand-in apt-get and dpkg-query away again, for the suites of
  // the same bed that run after.
  void DropOfflinePackages();
  static constexpr const char* kOfflineRepo = "file:/srv/kb-repo";

  // journalctl -u <unit> and systemctl status <unit>, for failure messages.
  std::string Diagnose(const std::string& unit);

  // Paths, inside the bed, of the kelvctl and kelvctl-testbed just built
  // (below /usr/lib/kelvra-build).
  std::string Kelvctl() const;
  std::string TestbedBinary() const;
  // The build directory as the bed sees it: at the same path as on the host,
  // or at /usr/lib/kelvra-build where the checkout lies under /home. The
  // host's side of it is testing::BuildDir().
  std::string BuildDir() const;
  // A path of the host's build directory (a test program's own, say) as the
  // bed sees it; any other path as it is.
  std::string PathInBed(const std::string& hostPath) const;

  // `systemd-analyze verify` of unit files of the host against the image
  // (--root=<image>, so binaries named by ExecStart resolve there); the
  // verifier's complaints, empty when it has none.
  std::string VerifyUnits(const std::vector<std::string>& unitFiles);

  // Powers the bed off now (bounded), kills what is left and removes its
  // cgroups; later calls do nothing.
  void Down();

  // The machine name, the container's PID 1 as the host sees it, the nspawn
  // process, and the cgroups it ran in on the host.
  const std::string& Name() const { return name_; }
  pid_t Leader() const { return leader_; }
  pid_t Nspawn() const { return nspawn_; }
  std::vector<std::string> HostCgroups() const;
  // The image's root directory on the host (read-only: beds run over it).
  const std::string& ImageRoot() const { return image_; }
  // Seconds from starting nspawn until is-system-running answered.
  double BootSeconds() const { return boot_seconds_; }

  // Time limit of each Exec/Sh/HostNet call.
  void SetTimeout(std::chrono::seconds limit) { timeout_ = limit; }

 private:
  BedResult Run(const std::vector<std::string>& argv, const std::string& input);

  std::string name_;
  std::string image_;
  std::string build_dir_;
  pid_t script_ = -1;   // scripts/testbed.sh up
  int control_ = -1;    // its standard input: closing it powers the bed off
  pid_t leader_ = -1;
  pid_t nspawn_ = -1;
  std::chrono::steady_clock::time_point started_;
  double boot_seconds_ = 0;
  bool offline_packages_ = false;
  std::chrono::seconds timeout_{600};
};

// A shell snippet that lays Debian 12's PHP 8.2 out as the product's build
// /opt/kelvra/php/82, for beds whose sites run PHP.
inline constexpr const char* kBedPHP82Layout =
    "p=/opt/kelvra/php/82; mkdir -p $p/sbin $p/bin $p/lib/php/extensions $p/etc\n"
    "ln -sfn /usr/sbin/php-fpm8.2 $p/sbin/php-fpm; ln -sfn /usr/bin/php8.2 $p/bin/php\n"
    "ln -sfn /usr/lib/php/20220829 $p/lib/php/extensions/no-debug-non-zts-20220829\n"
    "ln -sfn /etc/php/8.2/fpm/conf.d $p/etc/conf.d\n";

// A shell snippet for beds whose sites a web server answers: nginx without
// Debian's default site, and the node's brand pages (404, 50x, suspended).
inline constexpr const char* kBedSitePages =
    "rm -f /etc/nginx/sites-enabled/default\ninstall -d -m 0755 /var/lib/kelvra\n"
    "d=/var/lib/kelvra/pages/brands/default; mkdir -p $d\n"
    "echo 'not here' > $d/404.html; echo 'broken' > $d/50x.html; echo 'suspended' > $d/suspended.html\n";

// Lines for a Dovecot configuration a test writes itself (a stand-in for
// another server, or one that runs rendered queries): a refused login is
// answered at once instead of after 2 s, and refusals put no growing
// penalty (up to 15 s) on the later logins from the same address.
inline constexpr const char* kBedDovecotQuickRefusals =
    "auth_failure_delay = 0\nservice anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";

// Paths of a bed put back as they were when the object goes away, also when
// an assertion ended the test early: each file or tree is copied aside at
// the start and copied back over what is there at the end, or removed when
// it was missing.
class KeptInBed {
 public:
  KeptInBed(Bed& bed, std::vector<std::string> paths);
  ~KeptInBed();
  KeptInBed(const KeptInBed&) = delete;
  KeptInBed& operator=(const KeptInBed&) = delete;

 private:
  Bed& bed_;
  std::vector<std::string> paths_;
  std::string aside_;
};

// A private link between two beds: a veth pair made on the host, one end
// moved into each bed's network namespace with its address and taken up.
// The host's own namespaces are never on it; the ends go with the beds.
// Throws std::runtime_error when a step fails.
void LinkBeds(Bed& a, Bed& b, const std::string& addrA, const std::string& addrB);

// The image root of a suite ("bookworm"), built when it is not cached.
std::string BedImage(const std::string& suite = "bookworm");

}  // namespace kelvra::testing
