/*
 * Exercises role parsing, the machine checks, the port and freshness rows, address classification
 * and the report's text. Functions that only judge, such as memoryCheck, diskCheck and portChecks,
 * are given values directly, so their limits can be tested exactly. The checks that read files are
 * pointed at a temporary root through ScopedRoot and find what each test writes there. Where a
 * check looks at the real machine, such as its disk, host name or virtualization, the test accepts
 * either outcome or asserts only the row's shape.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "lifecycle/preflight_machine.hpp"
#include "lifecycle/preflight_net.hpp"
#include "lifecycle/roles.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

using Rows = std::vector<PreflightCheck>;

// The parser trims blanks, drops empty items, removes duplicates and sorts: " web , ,db," becomes
// db, web. Names are case-sensitive, so "Web" is refused, and a list with nothing left in it
// counts as missing, not as invalid.
TEST(RoleList, ParsesSortsAndRefuses) {
  struct Case {
    const char* in;
    std::vector<std::string> roles;
    // An empty code marks a case that must succeed; its message is then not looked at.
    const char* code;
    const char* message;
  } cases[] = {
      {"web,web", {"web"}, "", ""},
      {" web , ,db,", {"db", "web"}, "", ""},
      {"ftp,backup,mail,dns", {"backup", "dns", "ftp", "mail"}, "", ""},
      {" , ,", {}, "parameter_required", "name at least one role, e.g. --roles web,db"},
      {"", {}, "parameter_required", "name at least one role, e.g. --roles web,db"},
      {"web,mx", {}, "invalid_parameter", "unknown role \"mx\" (valid: web, db, mail, dns, backup, ftp)"},
      {"Web", {}, "invalid_parameter", "unknown role \"Web\" (valid: web, db, mail, dns, backup, ftp)"},
      {"web,\"x\"", {}, "invalid_parameter", "unknown role \"\\\"x\\\"\" (valid: web, db, mail, dns, backup, ftp)"},
  };
  for (const auto& c : cases) {
    auto got = parseRoleList(c.in);
    if (!*c.code) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.roles) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    // The error has to carry a typed Failure, since the code and the field name are compared as
    // well as the text. The null assertion guards the dereferences that follow.
    const auto* f = base::As<opreg::Failure>(got.error());
    ASSERT_NE(f, nullptr) << c.in;
    EXPECT_EQ(f->Code, c.code) << c.in;
    EXPECT_EQ(f->Field, "roles");
    EXPECT_EQ(f->Message, c.message);
  }
}

TEST(MachineChecks, OperatingSystemFromOSRelease) {
  testing::ScopedRoot root;
  // The cases also vary the file format: double and single quotes, leading blanks, a line without
  // "=", and a repeated key. The 22.04 case has no PRETTY_NAME, so its detail falls back to the ID
  // and version, "ubuntu 22.04".
  struct Case {
    const char* file;
    const char* status;
    const char* detail;
    const char* remedy;
  } cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"26.04\"\nPRETTY_NAME=\"Ubuntu 26.04 LTS\"\n", "pass", "Ubuntu 26.04 LTS", ""},
      {"ID=ubuntu\nVERSION_ID='24.04'\nPRETTY_NAME=\"Ubuntu 24.04.2 LTS\"\n", "warn",
       "Ubuntu 24.04.2 LTS — outside Kelvra support",
       "Ubuntu 24.04 is outside Kelvra support: it joins and it runs, but the packages are built for Ubuntu 26.04 LTS "
       "and nothing on this release is supported. Reinstall or upgrade this server to Ubuntu 26.04 LTS."},
      {"  ID=ubuntu\nVERSION_ID=\"22.04\"\nnoise\n", "fail", "ubuntu 22.04",
       "Kelvra supports Ubuntu 26.04 LTS. Ubuntu 24.04 still joins, outside Kelvra support; Ubuntu 22.04 does not. "
       "Reinstall this server with Ubuntu 26.04 LTS."},
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\nID=debian\n", "fail",
       "Debian GNU/Linux 12 (bookworm)", "Kelvra nodes run Ubuntu 26.04 LTS. Reinstall this server with it."},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case and the check reads it afresh on every call.
    testing::WriteFile(paths::At("/etc/os-release"), c.file);
    auto row = preflightOS();
    EXPECT_EQ(row.Name, "operating system");
    EXPECT_EQ(row.Status, c.status) << c.file;
    EXPECT_EQ(row.Detail, c.detail) << c.file;
    EXPECT_EQ(row.Remedy, c.remedy) << c.file;
  }
  ::unlink(paths::At("/etc/os-release").c_str());
  // With the file gone the row still comes back as a failure, carrying the system's error text.
  auto row = preflightOS();
  EXPECT_EQ(row.Status, "fail");
  EXPECT_NE(row.Detail.find("no such file or directory"), std::string::npos) << row.Detail;
  EXPECT_EQ(row.Remedy, "this does not look like a Linux distribution Kelvra knows");
}

TEST(MachineChecks, MemoryNeedAndBoundary) {
  // With no roles the floor of the empty-role row applies. With several, the largest need wins and
  // the needs are not added up: backup and web want 1024 and 2048 MB, which gives 2048, and 50 and
  // 20 GB, which gives 50.
  EXPECT_EQ(memNeedMB({}), 1024);
  EXPECT_EQ(memNeedMB({"backup", "web"}), 2048);
  EXPECT_EQ(diskNeedGB({"backup", "web"}), 50);
  EXPECT_EQ(diskNeedGB({"dns"}), 10);

  // The boundary lies a tenth below the need: 90% of 2048 is 1843.2, so 1843 MB passes and 1842
  // fails. Both would print as 1.8 GB, so the text alone does not tell them apart.
  auto ok = memoryCheck({"web"}, 1843);
  EXPECT_EQ(ok.Status, "pass");
  EXPECT_EQ(ok.Detail, "1.8 GB (web needs 2.0 GB)");
  auto low = memoryCheck({"web"}, 1842);
  EXPECT_EQ(low.Status, "fail");
  EXPECT_EQ(low.Remedy, "resize this server to at least 2 GB of RAM, or join it with fewer roles");
  // Without roles the text names "node" in place of a role list; 3900 / 1024 is 3.81, printed as
  // 3.8.
  EXPECT_EQ(memoryCheck({}, 3900).Detail, "3.8 GB (node needs 1.0 GB)");
  EXPECT_EQ(memoryCheck({"db", "web"}, 3900).Detail, "3.8 GB (db, web needs 2.0 GB)");
  // Zero stands for a size that could not be read, so the row warns instead of failing the machine
  // for having no memory.
  auto unknown = memoryCheck({"web"}, 0);
  EXPECT_EQ(unknown.Status, "warn");
  EXPECT_EQ(unknown.Detail, "unknown");
  EXPECT_EQ(unknown.Remedy, "/proc/meminfo could not be read");

  testing::ScopedRoot root;
  // 1887436 kB / 1024 is a little over 1843 MB, so the same detail has to come out by way of the
  // file.
  testing::WriteFile(paths::At("/proc/meminfo"), "MemTotal:        1887436 kB\nMemFree: 1 kB\n");
  EXPECT_EQ(preflightMemory({"web"}).Detail, "1.8 GB (web needs 2.0 GB)");
}

TEST(MachineChecks, Disk) {
  // The comparison uses the unrounded figure while the text rounds it, so 19.6 fails even though
  // the row reads 20 GB free of 20 needed.
  auto low = diskCheck({"web"}, 19.6);
  EXPECT_EQ(low.Status, "fail");
  EXPECT_EQ(low.Detail, "20 GB free on / (needs 20 GB)");
  EXPECT_EQ(low.Remedy, "free up or attach at least 20 GB on /");
  EXPECT_EQ(diskCheck({"web"}, 20.0).Status, "pass");
  EXPECT_EQ(diskCheck({"backup", "web"}, 40).Detail, "40 GB free on / (needs 50 GB)");
  // This measures the real root filesystem, whose free space is not known here, so the status is
  // left alone.
  auto real = preflightDisk({});
  EXPECT_EQ(real.Name, "disk");
  EXPECT_NE(real.Detail.find(" GB free on / (needs 10 GB)"), std::string::npos) << real.Detail;
}

TEST(MachineChecks, SystemdAndHostnameAndVirt) {
  testing::ScopedRoot root;
  auto no = preflightSystemd();
  EXPECT_EQ(no.Status, "fail");
  EXPECT_EQ(no.Detail, "not the init system");
  // The check turns on the directory /run/systemd/system. mkdir creates one level at a time, so
  // each parent has to be made first.
  ASSERT_EQ(::mkdir(paths::At("/run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths::At("/run/systemd").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths::At("/run/systemd/system").c_str(), 0755), 0);
  EXPECT_EQ(preflightSystemd().Status, "pass");

  auto host = preflightHostname();
  EXPECT_EQ(host.Name, "hostname");
  // The result depends on the name of the machine running the test: a name without a dot must fail
  // and one with a dot must pass. The remedy is compared by its beginning only, because it goes on
  // with text that depends on the host.
  if (host.Detail.find('.') == std::string::npos) {
    EXPECT_EQ(host.Status, "fail");
    EXPECT_EQ(host.Remedy.rfind("a node's certificate is issued for its hostname, so it must be fully qualified: `"
                                "hostnamectl set-hostname ",
                                0),
              0u);
  } else {
    EXPECT_EQ(host.Status, "pass");
  }

  // The real systemd-detect-virt: here a container or nothing; only the row's shape holds.
  auto virt = preflightVirt();
  EXPECT_EQ(virt.Name, "virtualization");
  EXPECT_TRUE(virt.Status == "pass" || virt.Status == "fail");
  EXPECT_FALSE(virt.Detail.empty());
  // This holds only for an amd64 build of the tests.
  EXPECT_EQ(buildArchitecture(), "amd64");
}

TEST(Ports, LoopbackAndUnitTables) {
  struct {
    const char* addr;
    bool loopback;
  } addrs[] = {{"127.0.0.1", true},  {"127.0.0.53%lo", true}, {"[::1]", true},   {"::1", true},
               {"*", false},         {"0.0.0.0", false},      {"[::]", false},   {"", false},
               {"fe80::1%eth0", false}, {"10.0.0.5", false},  {"nonsense", false}, {"127.255.0.9", true}};
  for (const auto& a : addrs) EXPECT_EQ(bindsLoopbackOnly(a.addr), a.loopback) << a.addr;
  // An empty unit means that no service name can be offered. "nginx worker" still maps to nginx,
  // but "nginx: master" does not, because of the colon.
  struct {
    const char* proc;
    const char* unit;
  } units[] = {{"named", "named"},   {"bind9", "named"},  {"httpd", "apache2"},   {"master", "postfix"},
               {"mariadbd", "mariadb"}, {"pdns_server", "pdns"}, {"nginx worker", "nginx"}, {"nginx: master", ""}, {"pure-ftpd", "pure-ftpd"},
               {"systemd-resolve", ""}, {"an unknown process", ""}};
  for (const auto& u : units) EXPECT_EQ(unitGuess(u.proc), u.unit) << u.proc;
}

// The sample covers one socket shared by two processes, an IPv6 twin of the same port, loopback
// addresses with and without a zone, a socket with no process named, a port that is not a number,
// and a line with too few fields.
constexpr const char* kSSTcp =
    "LISTEN 0      511          0.0.0.0:80        0.0.0.0:*    users:((\"nginx\",pid=10,fd=6),(\"nginx\",pid=11,fd=6))\n"
    "LISTEN 0      511             [::]:80           [::]:*    users:((\"nginx\",pid=10,fd=7))\n"
    "LISTEN 0      100        127.0.0.1:25        0.0.0.0:*    users:((\"master\",pid=12,fd=13))\n"
    "LISTEN 0      4096   127.0.0.53%lo:53        0.0.0.0:*    users:((\"systemd-resolve\",pid=9,fd=14))\n"
    "LISTEN 0      128          0.0.0.0:21        0.0.0.0:*\n"
    "LISTEN 0      128          0.0.0.0:bad       0.0.0.0:*\n"
    "short line\n";
constexpr const char* kSSUdp = "UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:* users:((\"systemd-resolve\",pid=9,fd=13))\n";

TEST(Ports, RowsFromListeners) {
  std::map<std::string, std::vector<Listener>> table;
  // Both calls add to the same table. The protocol is part of the key, so tcp/53 and udp/53 stay
  // apart.
  parseListeners("tcp", kSSTcp, table);
  parseListeners("udp", kSSUdp, table);
  // Two sockets, one for IPv4 and one for IPv6; the second nginx process on the first line does
  // not add a third.
  ASSERT_EQ(table["tcp/80"].size(), 2u);
  // at(0) throws on an empty list, where operator[] on the vector would be undefined.
  EXPECT_EQ(table["tcp/21"].at(0).Proc, "an unknown process");
  EXPECT_FALSE(table["tcp/25"].at(0).Public);

  auto rows = portChecks({"web", "dns", "ftp", "mail"}, nullptr, false, table);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name);
  // Rows follow the port number, with tcp before udp, whatever the order of the roles: ftp comes
  // first here although web was asked for first.
  EXPECT_EQ(names, (std::vector<std::string>{"port 21/tcp free", "port 25/tcp free", "port 53/tcp free",
                                              "port 53/udp free", "port 80/tcp free", "port 443/tcp free",
                                              "port 587/tcp free", "port 993/tcp free"}));
  EXPECT_EQ(rows[0].Status, "fail");
  EXPECT_EQ(rows[0].Detail, "FTP is in use by an unknown process");
  // No unit can be guessed for an unknown process, so the remedy gives the `ss` command to find
  // it. The nginx row further down has a unit and gets the systemctl command instead.
  EXPECT_EQ(rows[0].Remedy,
            "find and stop whatever is listening (`ss -lntp 'sport = :21'`), or join this server without the ftp role");
  // A listener bound to loopback only does not take the public address, so it lowers the row to a
  // warning.
  EXPECT_EQ(rows[1].Status, "warn");
  EXPECT_EQ(rows[1].Detail, "SMTP, held by master on loopback only");
  EXPECT_EQ(rows[2].Detail, "DNS, held by systemd-resolve on loopback only");
  EXPECT_EQ(rows[2].Remedy,
            "this does not serve the public address, so the dns role can still bind it; installing the role "
            "reconfigures the local resolver where that is needed");
  EXPECT_EQ(rows[3].Status, "warn");
  EXPECT_EQ(rows[3].Role, "dns");
  EXPECT_EQ(rows[4].Status, "fail");
  // nginx holds port 80 on two sockets but is named once.
  EXPECT_EQ(rows[4].Detail, "HTTP is in use by nginx");
  EXPECT_EQ(rows[4].Remedy,
            "stop and disable nginx (`systemctl disable --now nginx`), or join this server without the web role");
  EXPECT_EQ(rows[5].Status, "pass");
  EXPECT_EQ(rows[5].Detail, "HTTPS, nothing listening");

  state::NodeState web;
  web.Roles = {"web"};
  // A port in use passes only if the machine is an existing node and that node already carries the
  // role. The two calls below each take away one of these conditions.
  auto own = portChecks({"web"}, &web, true, table);
  EXPECT_EQ(own[0].Status, "pass");
  EXPECT_EQ(own[0].Detail, "HTTP, held by nginx — this node's web role");
  EXPECT_EQ(portChecks({"web"}, &web, false, table)[0].Status, "fail");  // not an existing node
  state::NodeState db;
  db.Roles = {"db"};
  EXPECT_EQ(portChecks({"web"}, &db, true, table)[0].Status, "fail");  // existing, without web
  // Neither of these roles has a port to check, so there are no rows, not even passing ones.
  EXPECT_TRUE(portChecks({"db", "backup"}, nullptr, false, table).empty());
  EXPECT_TRUE(preflightPorts({"db", "backup"}, nullptr, false).empty());
}

TEST(Freshness, PanelsPackagesAndEarlierInstall) {
  // bind9 and named share one label and are reported once. nginx is left out because only its
  // configuration files remain, hello because it conflicts with nothing, and the short line
  // because it has no status to read.
  EXPECT_EQ(freshnessLabels("bind9 install ok installed\nnamed install ok installed\nnginx deinstall ok config-files\n"
                            "exim4 install ok installed\nhello install ok installed\nshort\n"),
            (std::vector<std::string>{"BIND", "Exim"}));

  testing::ScopedRoot root;
  // On an existing node the whole group shrinks to one skipped row.
  auto existing = preflightFreshness({}, true);
  ASSERT_EQ(existing.size(), 1u);
  EXPECT_EQ(existing[0].Name, "fresh server");
  EXPECT_EQ(existing[0].Status, "skip");

  ASSERT_EQ(::mkdir(paths::At("/opt").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(paths::At("/opt/psa").c_str(), 0755), 0);
  auto rows = preflightFreshness({}, false);
  // One row each for other panels, conflicting packages and an earlier install, in that order; the
  // lookups by index below depend on it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "no other control panel");
  EXPECT_EQ(rows[0].Status, "fail");
  EXPECT_EQ(rows[0].Detail, "Plesk is installed");
  // Only the name is checked, since the packages found may depend on the machine running the test.
  EXPECT_EQ(rows[1].Name, "fresh server");
  EXPECT_EQ(rows[2].Detail, "clean");

  // A node file with an empty host name does not count as an earlier install; the same file with a
  // name in it does.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: \"\"\n");
  EXPECT_EQ(preflightFreshness({}, false)[2].Detail, "only the package source the installer wrote");
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: node1.example.com\n");
  auto seen = preflightFreshness({}, false)[2];
  EXPECT_EQ(seen.Status, "fail");
  EXPECT_EQ(seen.Detail, "/etc/kelvra/node.yaml exists");
  // A file that cannot be parsed fails the check and is not treated as absent.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: [unclosed\n");
  auto bad = preflightFreshness({}, false)[2];
  EXPECT_EQ(bad.Status, "fail");
  EXPECT_EQ(bad.Detail, "/etc/kelvra/node.yaml exists and cannot be read");
}

TEST(Addresses, IsPrivate) {
  struct {
    const char* a;
    bool priv;
  } cases[] = {{"10.0.0.5", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
               {"192.168.1.1", true},  {"169.254.3.4", true}, {"127.0.0.1", true},      {"203.0.113.9", false},
               {"fd00::1", true},      {"fe80::1", true},     {"::1", true},            {"2001:db8::1", false},
               {"::ffff:10.1.2.3", true}, {"nonsense", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isPrivate(c.a), c.priv) << c.a;
}

TEST(Report, TextAndExitCode) {
  PreflightReport r;
  r.Hostname = "node1.example.com";
  r.Roles = {"db", "web"};
  // The second name is longer than its 28-character column, which pads but does not cut, so its
  // detail moves to the right. The last row has a remedy that must not be printed, because the row
  // passed.
  r.Checks = {{.Name = "architecture", .Status = "pass", .Detail = "amd64"},
              {.Name = "a name longer than twenty-eight chars", .Status = "skip", .Detail = "x"},
              {.Name = "time synchronised", .Status = "warn", .Detail = "NTP is not synchronised (yet)", .Remedy = "fix"},
              {.Name = "pass with remedy", .Status = "pass", .Detail = "d", .Remedy = "hidden"}};
  // The verdict and the closing line come from the totals, so the rows have to be counted before
  // either is read.
  r.Count();
  EXPECT_TRUE(r.Pass);
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_EQ(r.Text(),
            "preflight for node1.example.com (roles: db, web)\n"
            "\n"
            "  ok   architecture                 amd64\n"
            "  -    a name longer than twenty-eight chars x\n"
            "  warn time synchronised            NTP is not synchronised (yet)\n"
            "       fix\n"
            "  ok   pass with remedy             d\n"
            "\n"
            "ready, with 1 warning(s).");
  r.Checks.push_back({.Name = "disk", .Status = "fail", .Detail = "1 GB", .Remedy = "free"});
  // Counting again after the new row must give one failure, with the earlier warning not counted
  // twice. A failure also replaces the closing line about warnings.
  r.Count();
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_TRUE(r.Text().ends_with("  FAIL disk                         1 GB\n       free\n\n"
                                 "1 check(s) failed — nothing has been installed."))
      << r.Text();
  PreflightReport empty;
  empty.Checks = {{.Name = "x", .Status = "skip", .Detail = "y"}};
  empty.Count();
  // A report with nothing but skipped rows passes and reads "ready." The empty host name leaves
  // two blanks in the heading, and the text ends without a newline.
  EXPECT_TRUE(empty.Pass);
  EXPECT_EQ(empty.Text(), "preflight for  (roles: (none))\n\n  -    x                            y\n\nready.");
}

}  // namespace
}  // namespace kelvra::lifecycle
