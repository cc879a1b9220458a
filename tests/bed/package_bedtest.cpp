// kelvctl installed from its Debian package in a bed, end to end: a CA, a node
// joining it (which loads the node firewall and enables and starts
// kelvra-agent.service through the real systemctl), the panel's call answered
// by the agent systemd runs, and again after a restart. The CA, the panel and
// a stranger each run in a network namespace of their own inside the bed,
// joined to the node by a veth pair: the agent listens on the CA's port on
// every address, as it does on a real node where the CA is another host, and
// the firewall lets only the CA and the panel reach it.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kNode = "web1.example.com";
constexpr const char* kCA = "10.213.251.1";
constexpr const char* kNodeIP = "10.213.251.2";
// The panel's and a stranger's address, and the node's address on each link.
constexpr const char* kPanel = "10.213.252.1";
constexpr const char* kNodeForPanel = "10.213.252.2";
constexpr const char* kStranger = "10.213.253.1";
constexpr const char* kNodeForStranger = "10.213.253.2";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The build's package, as seen in `dir`: the host's build directory, or
// where a bed sees it (Bed::BuildDir()).
std::string Package(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(BuildDir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("kelvra-agent_") && name.ends_with(".deb")) return dir + "/" + name;
  }
  return "";
}

// bash -c script on the host; its status and its output and errors together.
BedResult HostSh(const std::string& script) {
  BedResult r;
  FILE* p = popen(("bash -c '" + script + "' 2>&1 </dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A network namespace `ns` at `far`, joined to the node at `near` by a veth pair.
std::string Link(const std::string& ns, const std::string& far, const std::string& near) {
  return "; ip netns add " + ns + "; ip link add n-" + ns + " type veth peer name c-" + ns + " netns " + ns +
         "; ip addr add " + near + "/30 dev n-" + ns + "; ip link set n-" + ns + " up" + "; ip -n " + ns +
         " addr add " + far + "/30 dev c-" + ns + "; ip -n " + ns + " link set c-" + ns + " up; ip -n " + ns +
         " link set lo up";
}

class PackageBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    std::string deb = Package(bed.BuildDir());
    ASSERT_FALSE(deb.empty()) << "no kelvra-agent_*.deb in " << BuildDir() << " (ctest runs kelvctl_deb first)";
    BedResult in = bed.Exec({"apt-get", "install", "-y", "-q", deb});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
  }
  // Each test starts on a node where the package was just installed: a node
  // a test joined, or where it removed the package, is put back (the join's
  // namespaces, CA and firewall gone, the package purged with the node's
  // state, which a purge keeps, and installed again).
  void SetUp() override {
    Bed& bed = Bed::Shared();
    BedResult r = bed.Sh(
        "dpkg-query -W -f '${Status}' kelvra-agent 2>/dev/null | grep -qx 'install ok installed' && "
        "! ip netns list | grep -q '^kb' && [ -z \"$(ls -A /etc/kelvra/agent 2>/dev/null)\" ] && exit 0\n"
        "systemctl stop kb-ca.service kelvra-agent.service 2>/dev/null\n"
        "for n in kbca kbpanel kbother; do ip netns del $n 2>/dev/null; done\n"
        "systemctl stop nftables.service; nft flush ruleset\n"
        "apt-get purge -y -q kelvra-agent >/dev/null 2>&1\n"
        "rm -rf /etc/kelvra /var/lib/kelvra /root/panel\n"
        "apt-get install -y -q " + Package(bed.BuildDir()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Whether a TCP connection from namespace `ns` to address:9443 opens
  // within three seconds (a dropped SYN never answers).
  bool Reaches(const std::string& ns, const std::string& address) {
    return Bed::Shared()
               .Exec({"ip", "netns", "exec", ns, "timeout", "3", "bash", "-c",
                      "exec 3<>/dev/tcp/" + address + "/9443"})
               .status == 0;
  }

  // The panel's call to the agent, from inside the bed.
  BedResult Call(const std::string& path) {
    return Bed::Shared().Exec(
        {"curl", "-sS", "--max-time", "10", "--retry", "30", "--retry-delay", "0", "--retry-connrefused",
         "--cacert", "/root/panel/ca.crt", "--cert", std::string("/root/panel/panel.example.com.crt"), "--key",
         "/root/panel/panel.example.com.key", "--resolve", std::string(kNode) + ":9443:127.0.0.1",
         "-w", "\n%{http_code}\n", std::string("https://") + kNode + ":9443" + path});
  }
};

TEST_F(PackageBed, InstallsBinaryUnitAndDirectories) {
  Bed& bed = Bed::Shared();
  EXPECT_EQ(Trim(bed.Sh("command -v kelvctl").out), "/usr/bin/kelvctl");
  BedResult version = bed.Exec({"kelvctl", "version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("kelvctl ", 0), 0u) << version.out;
  // libcurl, libarchive, OpenSSL, libldns, SQLite, libyaml, zlib and libcrypt
  // are opened by the commands that use them, not at start: the package
  // names them itself, so they are installed with it.
  EXPECT_EQ(bed.Sh("ldd /usr/bin/kelvctl | grep -c -E 'libcurl|libarchive|libssl|libcrypto|libldns|libsqlite|libyaml|libz|"
                   "libcrypt'").out,
            "0\n");
  std::string depends = bed.Exec({"dpkg-query", "-W", "-f=${Depends}", "kelvra-agent"}).out;
#ifdef KELVRA_STATIC_CXX_RUNTIME
  // The C++ runtime and RE2 are linked in: a start maps libc and libm alone.
  EXPECT_EQ(bed.Sh("ldd /usr/bin/kelvctl | grep -c -E 'libstdc|libre2|libgcc_s'").out, "0\n");
#else
  // A build with the shared C++ runtime (a sanitized one) names it and RE2
  // among the package's dependencies instead.
  for (const char* dep : {"libstdc++6", "libgcc-s1", "libre2-9"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
#endif
  for (const char* dep : {"libcurl4 (>= 7.85.0)", "libarchive13", "libssl3 (>= 3.0.0)", "libldns3 (>= 1.7.1)",
                          "libsqlite3-0 (>= 3.7.15)", "libyaml-0-2", "zlib1g (>= 1:1.2.11.dfsg)",
                          "libcrypt1 (>= 1:4.1.0)"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  EXPECT_EQ(bed.Sh("ldconfig -p | grep -o -E 'lib(curl|archive)\\.so\\.[0-9]+ ' | sort -u").out,
            "libarchive.so.13 \nlibcurl.so.4 \n");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-enabled", "kelvra-agent.service"}).out), "disabled");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "inactive");
  EXPECT_EQ(bed.Sh("stat -c '%n %a' /etc/kelvra /etc/kelvra/agent /etc/kelvra/secrets /var/lib/kelvra "
                   "/var/lib/kelvra/tasks /run/kelvra")
                .out,
            "/etc/kelvra 755\n/etc/kelvra/agent 750\n/etc/kelvra/secrets 700\n/var/lib/kelvra 755\n"
            "/var/lib/kelvra/tasks 700\n/run/kelvra 755\n");
  // The installed unit passes systemd's own checks (its ExecStart resolves in
  // the bed, where the package put kelvctl).
  BedResult verify = bed.Exec({"systemd-analyze", "verify", "--man=no", "kelvra-agent.service"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.err, "");
}

// The node joined to a CA of its own in the bed, the panel's client
// certificate in /root/panel: the join's output.
void Join(std::string* out) {
  Bed& bed = Bed::Shared();
  // The CA's own network namespace, reached over a veth pair.
  BedResult net = bed.Sh(std::string("set -e; hostname ") + kNode + Link("kbca", kCA, kNodeIP) +
                         Link("kbpanel", kPanel, kNodeForPanel) + Link("kbother", kStranger, kNodeForStranger) +
                         "; printf 'hostname: %s\\nroles: []\\n' " + kNode + " > /etc/kelvra/node.yaml");
  ASSERT_EQ(net.status, 0) << net.err;

  BedResult init = bed.Exec({"kelvctl", "ca", "init", "--cn", "Kelvra Root"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  BedResult serve = bed.Exec({"systemd-run", "--unit=kb-ca", "--collect", "ip", "netns", "exec", "kbca", "kelvctl",
                              "ca", "serve", "--listen", std::string(kCA) + ":9443", "--host", kCA});
  ASSERT_EQ(serve.status, 0) << serve.err;
  BedResult up = bed.Sh("for i in $(seq 100); do journalctl -u kb-ca -o cat | grep -q 'CA serving' && exit 0; "
                        "sleep 0.1; done; exit 1");
  ASSERT_EQ(up.status, 0) << bed.Diagnose("kb-ca.service");

  BedResult client = bed.Exec(
      {"kelvctl", "ca", "issue-client", "--cn", "panel.example.com", "--ou", "admin", "--out", "/root/panel"});
  ASSERT_EQ(client.status, 0) << client.out << client.err;
  BedResult token = bed.Exec({"kelvctl", "ca", "token", "new", "--node", "web1"});
  ASSERT_EQ(token.status, 0) << token.err;

  BedResult join = bed.Exec({"kelvctl", "agent", "join", kCA, "--token-stdin", "--port", "9443", "--panel-ips",
                             std::string(" ") + kPanel + ", "},
                            token.out);
  ASSERT_EQ(join.status, 0) << join.out << join.err << bed.Diagnose("kelvra-agent.service");
  *out = join.out;
}

TEST_F(PackageBed, JoinStartsTheAgentUnitWhichAnswersThePanelAcrossRestarts) {
  Bed& bed = Bed::Shared();
  BedResult join;
  ASSERT_NO_FATAL_FAILURE(Join(&join.out));
  EXPECT_NE(join.out.find(std::string("[kelvra] firewall opens 9443 for ") + kCA + ", " + kPanel + "\n"),
            std::string::npos)
      << join.out;
  EXPECT_NE(join.out.find("[kelvra] kelvra-agent is running\n"), std::string::npos) << join.out;
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-enabled", "kelvra-agent.service"}).out), "enabled");
  // The agent runs with descriptors for all of its connection slots and more.
  EXPECT_EQ(bed.Sh("awk '/^Max open files/ {print $4, $5}' /proc/$(systemctl show -p MainPID --value "
                   "kelvra-agent.service)/limits")
                .out,
            "4096 4096\n");

  // The loaded ruleset drops what it does not name, and names the CA and the
  // panel for the agent's port; the kernel agrees.
  BedResult ruleset = bed.Exec({"nft", "list", "ruleset"});
  ASSERT_EQ(ruleset.status, 0) << ruleset.err;
  EXPECT_NE(ruleset.out.find("policy drop;"), std::string::npos) << ruleset.out;
  EXPECT_NE(ruleset.out.find(std::string("ip saddr { ") + kCA + ", " + kPanel + " } tcp dport 9443 accept"),
            std::string::npos)
      << ruleset.out;
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "nftables.service"}).out), "active");

  BedResult answer = Call("/v1/node/capabilities");
  ASSERT_TRUE(answer.out.ends_with("\n200\n")) << answer.out << answer.err << bed.Diagnose("kelvra-agent.service");
  // The agent listens now: the CA and the panel reach its port, a stranger does not.
  EXPECT_TRUE(Reaches("kbca", kNodeIP)) << ruleset.out;
  EXPECT_TRUE(Reaches("kbpanel", kNodeForPanel)) << ruleset.out;
  EXPECT_FALSE(Reaches("kbother", kNodeForStranger)) << ruleset.out;
  BedResult status = bed.Exec({"kelvctl", "agent", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("unit          active\n"), std::string::npos) << status.out;

  // The process that answered is the one systemd started for the unit.
  std::string pid = Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-agent.service"}).out);
  using namespace std::string_literals;
  EXPECT_EQ(bed.ReadFile("/proc/" + pid + "/cmdline"), "/usr/bin/kelvctl\0agent\0serve\0"s);

  BedResult restart = bed.Exec({"systemctl", "restart", "kelvra-agent.service"});
  ASSERT_EQ(restart.status, 0) << restart.err << bed.Diagnose("kelvra-agent.service");
  std::string after = Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-agent.service"}).out);
  EXPECT_NE(after, pid);
  answer = Call("/v1/node/capabilities");
  EXPECT_TRUE(answer.out.ends_with("\n200\n")) << answer.out << answer.err << bed.Diagnose("kelvra-agent.service");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "active");

  // An agent that dies is started again by systemd.
  ASSERT_EQ(bed.Exec({"kill", "-9", after}).status, 0);
  BedResult again = bed.Sh("for i in $(seq 100); do p=$(systemctl show -p MainPID --value kelvra-agent.service); "
                           "[ \"$p\" != 0 ] && [ \"$p\" != " + after + " ] && exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(again.status, 0) << bed.Diagnose("kelvra-agent.service");
  answer = Call("/v1/node/capabilities");
  EXPECT_TRUE(answer.out.ends_with("\n200\n")) << answer.out << answer.err << bed.Diagnose("kelvra-agent.service");
  bed.Exec({"systemctl", "stop", "kb-ca.service"});
}

// On a joined node: an upgrade over itself restarts the running agent and
// keeps it enabled; removal stops and disables it and keeps the node's state;
// purge says what it keeps, and keeps it.
TEST_F(PackageBed, UpgradesOverItselfThenRemovesAndPurgesKeepingTheNodesState) {
  Bed& bed = Bed::Shared();
  std::string joined;
  ASSERT_NO_FATAL_FAILURE(Join(&joined));
  Bed::Shared().Exec({"systemctl", "stop", "kb-ca.service"});
  ASSERT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "active") << joined;
  std::string pid = Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-agent.service"}).out);
  // A running mail door is restarted too, since the new kelvctl's client
  // speaks the new door's protocol: a stand-in of its unit, as the door
  // itself needs the mail role's daemons.
  bed.WriteFile("/etc/systemd/system/kelvra-sendmail.service", "[Service]\nExecStart=/bin/sleep infinity\n");
  Undo door([&] { bed.Sh("systemctl stop kelvra-sendmail.service; rm -f /etc/systemd/system/kelvra-sendmail.service; "
                         "systemctl daemon-reload"); });
  ASSERT_EQ(bed.Sh("systemctl daemon-reload && systemctl start kelvra-sendmail.service").status, 0);
  const std::string doorPID =
      Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-sendmail.service"}).out);

  BedResult up = bed.Exec({"dpkg", "-i", Package(bed.BuildDir())});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-sendmail.service"}).out), doorPID);
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-sendmail.service"}).out), "active");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-enabled", "kelvra-agent.service"}).out), "enabled");
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "active");
  EXPECT_NE(Trim(bed.Exec({"systemctl", "show", "-p", "MainPID", "--value", "kelvra-agent.service"}).out), pid);
  BedResult answer = Call("/v1/node/capabilities");
  EXPECT_TRUE(answer.out.ends_with("\n200\n")) << answer.out << answer.err << bed.Diagnose("kelvra-agent.service");

  // The node's state the join left: every file, with its mode and content
  // (but the running agent's claim on the task store, gone when it stops).
  const std::string state = "find /etc/kelvra /var/lib/kelvra -path /var/lib/kelvra/tasks/.owners -prune -o "
                            "-type f -printf '%p %m\\n' -exec md5sum {} + | sort";
  BedResult before = bed.Sh(state);
  ASSERT_NE(before.out.find("/etc/kelvra/agent/"), std::string::npos) << before.out;

  BedResult remove = bed.Exec({"apt-get", "remove", "-y", "-q", "kelvra-agent"});
  ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_EQ(Trim(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out), "inactive");
  EXPECT_NE(Trim(bed.Exec({"systemctl", "is-enabled", "kelvra-agent.service"}).out), "enabled");
  EXPECT_EQ(bed.Sh("test -e /etc/systemd/system/multi-user.target.wants/kelvra-agent.service").status, 1);
  EXPECT_EQ(bed.Sh("test -x /usr/bin/kelvctl").status, 1);
  const std::string kept = "stat -c '%n %a' /etc/kelvra/agent";
  EXPECT_EQ(bed.Sh(state).out, before.out);
  EXPECT_EQ(bed.Sh(kept).out, "/etc/kelvra/agent 750\n");

  BedResult purge = bed.Exec({"apt-get", "purge", "-y", "-q", "kelvra-agent"});
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_NE(purge.out.find("kelvctl: the node's state stays in /etc/kelvra and /var/lib/kelvra"), std::string::npos)
      << purge.out;
  EXPECT_EQ(bed.Sh(state).out, before.out);
  EXPECT_EQ(bed.Sh(kept).out, "/etc/kelvra/agent 750\n");
  EXPECT_NE(bed.Exec({"dpkg-query", "-W", "-f", "${Status}", "kelvra-agent"}).out, "install ok installed");
  EXPECT_EQ(bed.Sh("test -e /var/lib/systemd/deb-systemd-helper-enabled/kelvra-agent.service.dsh-also").status, 1);
}

// A bare chroot of a fresh Debian 12 server (the bed's fresh image, copied to a
// temporary directory), where no systemd runs: the package installs, installs
// again over itself, is removed and purged, and its scripts never fail.
TEST(PackageChroot, InstallsUpgradesRemovesAndPurgesWithoutSystemdRunning) {
  std::string deb = Package(BuildDir());
  ASSERT_FALSE(deb.empty());
  std::string image = BedImage("fresh");
  char tmpl[] = "/tmp/kelvctl-chroot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The copy goes however the test ends.
  struct Removed {
    std::string dir;
    ~Removed() { HostSh("rm -rf --one-file-system " + dir); }
  } removed{tmpl};
  std::string root = std::string(tmpl) + "/root";
  BedResult copy = HostSh("set -e; cp -a " + image + " " + root + "; rm -rf " + root + "/run/systemd; cp " + deb +
                          " " + root + "/tmp/kelvctl.deb; test ! -e " + root + "/run/systemd/system");
  ASSERT_EQ(copy.status, 0) << copy.out;
  auto in = [&](const std::string& cmd) {
    return HostSh("chroot " + root + " /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin " + cmd);
  };
  const std::string install = "dpkg -i /tmp/kelvctl.deb";
  for (const std::string& step : {install, install, std::string("dpkg --remove kelvra-agent"), install,
                                  std::string("dpkg --purge kelvra-agent")}) {
    BedResult r = in(step);
    EXPECT_EQ(r.status, 0) << step << ":\n" << r.out;
    if (step.ends_with("--purge kelvra-agent")) {
      EXPECT_NE(r.out.find("kelvctl: the node's state stays in /etc/kelvra and /var/lib/kelvra"), std::string::npos)
          << r.out;
    }
    if (step == install) {
      EXPECT_EQ(in("stat -c \"%n %a\" /etc/kelvra/secrets /var/lib/kelvra/tasks /usr/share/doc/kelvra-agent/copyright").out,
                "/etc/kelvra/secrets 700\n/var/lib/kelvra/tasks 700\n/usr/share/doc/kelvra-agent/copyright 644\n");
      // The node's state, as a join and its tasks leave it.
      in("sh -c \"echo key > /etc/kelvra/secrets/agent.key; echo task > /var/lib/kelvra/tasks/t1\"");
    }
  }
  EXPECT_EQ(in("cat /etc/kelvra/secrets/agent.key /var/lib/kelvra/tasks/t1").out, "key\ntask\n");
  EXPECT_EQ(in("test -e /usr/bin/kelvctl").status, 1);
}

}  // namespace
}  // namespace kelvra::testing
