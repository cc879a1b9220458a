#include "addons/cpguard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/paths.hpp"
#include "state/domain.hpp"
#include "testsupport/command_log.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::addons {
namespace {

TEST(CPGuardLFD, Lines) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  struct Case {
    std::string line, level, text, at;
  } cases[] = {
      {"2026-12-16 11:00:00 WARNING: too many failures from 192.0.2.1", "warning",
       "cpguard-lfd: too many failures from 192.0.2.1", "2026-12-16T10:00:00Z"},
      {"2026-12-16 11:00:01 Blocked 192.0.2.1 for 3600 seconds", "warning", "cpguard-lfd: Blocked 192.0.2.1 for 3600 seconds",
       "2026-12-16T10:00:01Z"},
      {"2026-12-16 11:00:02 DEBUG: jail sshd triggered", "warning", "cpguard-lfd: jail sshd triggered", "2026-12-16T10:00:02Z"},
      {"  ERROR: cannot read the watch list  ", "error", "cpguard-lfd: cannot read the watch list", "0001-01-01T00:00:00Z"},
      {"2026-12-16 11:00:03 DEBUG: reading config", "debug", "cpguard-lfd: reading config", "2026-12-16T10:00:03Z"},
      {"started", "info", "cpguard-lfd: started", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto [e, ok] = parseCPGuardLFDLine("/opt/cpguard/logs/cpglfd.log", c.line);
    ASSERT_TRUE(ok) << c.line;
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Text, c.text);
    EXPECT_EQ(e.At.RFC3339(), c.at) << c.line;
    EXPECT_EQ(e.Fields.at("source"), "cpguard-lfd");
  }
  EXPECT_FALSE(parseCPGuardLFDLine("", "   \t").second);
}

using testing::CommandLog;
using testing::ReadFile;
using testing::ScopedRoot;
using testing::WriteFile;

TEST(CPGuardVersion, FirstVersionField) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"cPGuard v4.1.2 (build 7)", "4.1.2"}, {"version: 3.0", "3.0"}, {"v v2 2.x", "2.x"},
      {"vv1.0 1.5", "1.5"},                  {"release 7 build", ""},  {"", ""},
      {"  \n 10.2.0-rc1\n", "10.2.0-rc1"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstVersionField(c.text), c.want) << c.text;
}

TEST(CPGuardPreflight, RowsInOrderWithTheOSRow) {
  ScopedRoot root;
  WriteFile(paths::At("/proc/meminfo"), "MemTotal: 4194304 kB\n");
  cpguardAddon d;
  struct Case {
    std::string osRelease;  // empty: no file
    bool ok;
    std::string detail;
  } cases[] = {
      {"ID=debian\nVERSION_CODENAME=bookworm\n", true, "Ubuntu bookworm is a release cPGuard's installer knows"},
      {"VERSION_CODENAME=\"trixie\"\n", true, "Ubuntu trixie is a release cPGuard's installer knows"},
      {"VERSION_CODENAME=buster\n", false, "cPGuard's installer has no profile for Ubuntu \"buster\""},
      {"", false, "cPGuard's installer has no profile for Ubuntu \"\""},
  };
  for (const Case& c : cases) {
    ::unlink(paths::At("/etc/os-release").c_str());
    if (!c.osRelease.empty()) WriteFile(paths::At("/etc/os-release"), c.osRelease);
    std::vector<AddonCheck> rows = d.Preflight(state::NodeState{.Roles = {"web"}}, {});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].Name, "memory");
    EXPECT_EQ(rows[0].Detail, "4096 MB (needs 1024 MB)");
    EXPECT_EQ(rows[1].Name, "disk");
    EXPECT_EQ(rows[2].Name, "ports");
    EXPECT_EQ(rows[3].Name, "os");
    EXPECT_EQ(rows[3].OK, c.ok);
    EXPECT_EQ(rows[3].Detail, c.detail);
    EXPECT_EQ(rows[3].DetailMsg, nullptr);
    EXPECT_EQ(rows[4].Name, "role web");
    EXPECT_TRUE(rows[4].OK);
    EXPECT_EQ(rows[4].Detail, "present \xE2\x80\x94 the docroots become the scanner's watch list");
  }
  EXPECT_EQ(d.Preflight(state::NodeState{}, {})[4].Detail,
            "absent \xE2\x80\x94 cPGuard will have nothing to watch until a site exists");
  std::vector<AddonPort> ports = d.Ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].Port, 9098);
  EXPECT_EQ(ports[0].Label, "agent");
  EXPECT_EQ(ports[0].AllowFrom.size(), 3u);
}

// A contract fake of cpgcli in the rooted tree: every call is appended to
// cpgcli.log; "watch --all" prints the watched file (and fails when
// watch-rc holds 1), "watch --add" appends to it; output carries colours.
class CPGuardRooted : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(cli(), "#!/bin/sh\nR='" + root.path() + "'\necho \"$*\" >> \"$R/cpgcli.log\"\n"
                     "case \"$1 $2\" in\n"
                     "  '--version ') printf '\\033[1;32mcPGuard v4.1.2\\033[0m\\n' ;;\n"
                     "  'scanner --status') printf '\\033[32mscanner:\\033[0m  service is   running\\n' ;;\n"
                     "  'watch --all') [ \"$(cat \"$R/watch-rc\" 2>/dev/null)\" = 1 ] && exit 1\n"
                     "     printf 'Watched:\\n'; sed 's/^/  \\x1b[33m/' \"$R/watched\" 2>/dev/null; true ;;\n"
                     "  'watch --add') echo \"$3\" >> \"$R/watched\" ;;\n"
                     "  'standalone-conf --update') echo updated ;;\n"
                     "esac\n");
    ::chmod(cli().c_str(), 0755);
    std::filesystem::create_directories(paths::At("/opt/cpguard"));
  }
  std::string cli() const { return paths::At("/usr/bin/cpgcli"); }
  std::string calls() const { return ReadFile(root.path() + "/cpgcli.log"); }
  void clearCalls() const { ::unlink((root.path() + "/cpgcli.log").c_str()); }
  void addAccount(const std::string& user) {
    state::Account a{.Username = user, .Type = "user"};
    ASSERT_TRUE(a.Save());
  }
  void addDomain(const std::string& name, const std::string& user) {
    state::Domain d{.Name = name, .Account = user};
    ASSERT_TRUE(d.Save());
  }

  ScopedRoot root;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { log.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
  std::vector<std::string> log, warnings;
};

TEST_F(CPGuardRooted, AnEmptyNodeRendersEmptyLists) {
  ASSERT_FALSE(renderCPGuardConfig(state::NodeState{}));
  EXPECT_EQ(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/domains.json")), "[]\n");
  EXPECT_EQ(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/users.json")), "[]\n");
  EXPECT_EQ(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/cpguard.ini")),
            "; Kelvra \xE2\x80\x94 generated by kelvctl. Do not edit; edit /etc/kelvra and reconcile.\n;\n"
            "; cPGuard's standalone profile: this node has no control panel for it to\n"
            "; recognise, so it is told what the node knows.\n"
            "domain_list = /etc/kelvra/rendered/cpguard/domains.json\n"
            "user_list = /etc/kelvra/rendered/cpguard/users.json\n");
  struct stat st;
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/rendered/cpguard/users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(CPGuardRooted, ReconcileReReadsOnlyWhenTheSitesOrTheIniChange) {
  state::NodeState node{.ACMEEmail = "ops@example.com"};
  // Without a cpguard record nothing is rendered.
  ASSERT_FALSE(reconcileCPGuard(ctx, node));
  EXPECT_FALSE(std::filesystem::exists(paths::At("/etc/kelvra/rendered/cpguard")));
  node.SetAddon({.Name = "cpguard"});
  addAccount("alice");
  addDomain("alice.example", "alice");
  {
    CommandLog cmds;
    ASSERT_FALSE(reconcileCPGuard(ctx, node));
    EXPECT_EQ(cmds.with("install"), std::vector<std::string>{"install -m 0644 " +
                                                             paths::At("/etc/kelvra/rendered/cpguard/cpguard.ini") +
                                                             " " + paths::At("/opt/cpguard/cpguard.ini")});
  }
  EXPECT_EQ(calls(), "standalone-conf --update\nwatch --all\n");
  EXPECT_EQ(log.back(), "cPGuard re-read the site list (0 site(s))");
  EXPECT_EQ(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/domains.json")),
            "[\n  {\n    \"domain\": \"alice.example\",\n    \"docroot\": \"/home/alice/domains/alice.example/public_html\",\n"
            "    \"user\": \"alice\"\n  }\n]\n");
  EXPECT_EQ(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/users.json")),
            "[\n  {\n    \"user\": \"alice\",\n    \"email\": \"ops@example.com\"\n  }\n]\n");
  EXPECT_EQ(ReadFile(paths::At("/opt/cpguard/cpguard.ini")),
            ReadFile(paths::At("/etc/kelvra/rendered/cpguard/cpguard.ini")));

  // Unchanged: no command at all, nothing rewritten.
  clearCalls();
  struct stat before;
  ::stat(paths::At("/etc/kelvra/rendered/cpguard/domains.json").c_str(), &before);
  {
    CommandLog cmds;
    ASSERT_FALSE(reconcileCPGuard(ctx, node));
    EXPECT_EQ(cmds.with(""), std::vector<std::string>{});
  }
  struct stat after;
  ::stat(paths::At("/etc/kelvra/rendered/cpguard/domains.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A new account alone changes users.json and re-reads nothing.
  addAccount("bob");
  {
    CommandLog cmds;
    ASSERT_FALSE(reconcileCPGuard(ctx, node));
    EXPECT_EQ(cmds.with(""), std::vector<std::string>{});
  }
  EXPECT_NE(ReadFile(paths::At("/etc/kelvra/rendered/cpguard/users.json")).find("bob"), std::string::npos);

  // A failed re-read warns and the reconcile goes on.
  addDomain("bob.example", "bob");
  WriteFile(cli() + ".fail", "");
  WriteFile(cli(), "#!/bin/sh\necho 'one\ntwo\nbroken'; exit 3\n");
  ASSERT_FALSE(reconcileCPGuard(ctx, node));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "warning: cPGuard did not re-read its configuration: exit status 3\none\ntwo\nbroken");
}

TEST_F(CPGuardRooted, MailboxDirectoriesJoinTheWatchList) {
  std::vector<state::Account> accounts = {{.Username = "alice"}, {.Username = "bob"}, {.Username = "carol"},
                                          {.Username = "dave"}};
  std::filesystem::create_directories(paths::At("/home/alice/imap"));
  std::filesystem::create_directories(paths::At("/home/dave/imap"));
  std::filesystem::create_directories(paths::At("/home/carol"));
  // carol's link to another account's mail is no mailbox directory of hers.
  std::filesystem::create_directory_symlink(paths::At("/home/alice/imap"), paths::At("/home/carol/imap"));
  state::NodeState web{.Roles = {"web"}};
  EXPECT_EQ(cpguardMailPaths(web, accounts), std::vector<std::string>{});
  state::NodeState mail{.Roles = {"web", "mail"}};
  EXPECT_EQ(cpguardMailPaths(mail, accounts), (std::vector<std::string>{"/home/alice/imap", "/home/dave/imap"}));

  WriteFile(root.path() + "/watched", "/home/dave/imap\n/home/alice/public_html\n");
  cpguardWatchMail(ctx, mail, accounts);
  EXPECT_EQ(calls(), "watch --all\nwatch --add /home/alice/imap\n");
  EXPECT_EQ(log, std::vector<std::string>{"cPGuard now watches /home/alice/imap"});
  EXPECT_EQ(cpguardWatchCount(), 3);

  // A watch list that cannot be read offers every directory again.
  clearCalls();
  WriteFile(root.path() + "/watch-rc", "1");
  cpguardWatchMail(ctx, mail, accounts);
  EXPECT_EQ(calls(), "watch --all\nwatch --add /home/alice/imap\nwatch --add /home/dave/imap\n");
  EXPECT_EQ(cpguardWatchCount(), -1);

  // Without the tool nothing runs.
  clearCalls();
  ::unlink(cli().c_str());
  cpguardWatchMail(ctx, mail, accounts);
  EXPECT_EQ(calls(), "");
}

TEST_F(CPGuardRooted, RuntimeFromTheToolsStatusAndWatchList) {
  WriteFile(root.path() + "/watched", "/home/alice/public_html\n");
  cpguardAddon d;
  AddonRuntime rt = d.Runtime(state::NodeState{}, Addon{.Name = "cpguard"});
  EXPECT_EQ(rt.Service, "cpguard-agent (cron-supervised, not a systemd unit)");
  EXPECT_EQ(rt.Version, "4.1.2");
  EXPECT_TRUE(rt.Running);
  EXPECT_EQ(rt.Detail, "scanner: service is running\n1 directory watched, from /etc/kelvra/rendered/cpguard/domains.json");
  WriteFile(root.path() + "/watch-rc", "1");
  EXPECT_EQ(d.Runtime(state::NodeState{}, Addon{}).Detail, "scanner: service is running");
}

}  // namespace
}  // namespace kelvra::addons
