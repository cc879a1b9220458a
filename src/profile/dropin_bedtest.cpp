// Drop-ins with the shipped kelvctl against the real nginx, Apache, PHP 8.2,
// php-fpm 8.2, systemd and kernel of the daemon test bed. No kelvra-php build
// exists here, so a test series under /opt/kelvra/php/82 links to Debian's
// 8.2 binaries. A wrapper in front of systemctl records the calls and, when a
// marker file says so, stops nginx on its next reload: that stands for a
// drop-in the running daemon does not survive.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

// The wrapper appends one line of arguments per call here, and takeCalls reads and deletes the
// file.
constexpr const char* kCalls = "/run/kv-dropin-systemctl.log";

class DropinsInBed : public ::testing::Test {
 protected:
  // Calls written as /usr/bin/systemctl go past the wrapper, so the suite's own starts, stops and
  // queries neither show up in the log nor use up the marker.
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    // The marker is deleted before nginx is stopped, so only one reload is sabotaged and the
    // reload of the automatic rollback reaches the real systemctl. The exec hands the real exit
    // status back to the caller.
    bed.WriteFile("/usr/local/sbin/systemctl",
                  std::string("#!/bin/sh\necho \"$*\" >> ") + kCalls +
                      "\nif [ -e /run/kv-stop-nginx-once ] && [ \"$1\" = reload-or-restart ] && [ \"$2\" = nginx ]; then\n"
                      "  rm -f /run/kv-stop-nginx-once; exec /usr/bin/systemctl stop nginx\nfi\n"
                      "exec /usr/bin/systemctl \"$@\"\n",
                  0755);
    // The set, remove and list handlers load the node state first and fail without it.
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - web\n");
    // With set -e the first failing command decides the status asserted below, and ln -sf lets the
    // links be made again over existing ones.
    BedResult r = bed.Sh(
        "set -e; mkdir -p /opt/kelvra/php/82/sbin /opt/kelvra/php/82/bin /opt/kelvra/php/82/etc/conf.d;"
        "ln -sf /usr/sbin/php-fpm8.2 /opt/kelvra/php/82/sbin/php-fpm; ln -sf /usr/bin/php8.2 /opt/kelvra/php/82/bin/php;"
        "rm -f /etc/nginx/sites-enabled/default; /usr/bin/systemctl start nginx");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("nginx.service");
  }
  // The bed is shared with the other suites of this binary.
  static void TearDownTestSuite() {
    // Once the wrapper is gone, a plain systemctl in a later suite finds the real program again.
    bed().Sh(std::string("/usr/bin/systemctl stop nginx apache2; rm -f /usr/local/sbin/systemctl ") + kCalls +
             " /run/kv-stop-nginx-once /etc/kelvra/node.yaml");
  }
  static Bed& bed() { return Bed::Shared(); }
  // The arguments are passed as a list with no shell between, so a note may contain a newline. The
  // result is returned unchecked because many calls here are meant to fail.
  static BedResult kelvctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args, input);
  }
  // Only standard output comes back; a failing script is noticed solely through what it printed.
  static std::string sh(const std::string& script) { return bed().Sh(script).out; }
  // Deleting after reading means each call returns just what was logged since the one before, so a
  // test can tie a reload to a single kelvctl run.
  static std::string takeCalls() {
    std::string log = bed().ReadFile(kCalls);
    bed().Sh(std::string("rm -f ") + kCalls);
    return log;
  }
  static std::string active(const std::string& unit) { return sh("/usr/bin/systemctl is-active " + unit); }
  // Takes a target's drop-in away with every version kept of it.
  static void forget(const std::string& target) {
    // The remove has to come first, because it takes the placed files away and its save can add
    // another kept version, which the rm then clears. The target must be the canonical name,
    // apache and not apache2, since it is also used as a path.
    kelvctl({"dropin", "remove", target});
    sh("rm -rf /etc/kelvra/dropins/" + target + ".conf /etc/kelvra/rendered/dropins/" + target);
  }
};

// The steps build on each other: `placed` from the first set is the content both failed sets must
// leave behind, and the history check counts every save made up to that point.
TEST_F(DropinsInBed, NginxSetRefusedAndRolledBack) {
  Undo forgotten([] {
    // The marker goes before forget, whose reload would otherwise stop nginx through the wrapper.
    bed().Sh("rm -f /run/kv-stop-nginx-once");
    forget("nginx");
    bed().Exec({"/usr/bin/systemctl", "start", "nginx"});
  });
  // The newline inside the note has to become a space; left alone, "uploads" would stand on a line
  // of its own as a directive.
  BedResult r = kelvctl({"dropin", "set", "nginx", "--note", "bigger\nuploads"}, "client_max_body_size 64m;\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string placed = bed().ReadFile("/etc/nginx/conf.d/zz-kelvra-custom.conf");
  // Only the end is compared, which leaves the wording of the header's earlier lines free.
  EXPECT_TRUE(placed.ends_with("/etc/kelvra/rendered/dropins/nginx/.\n# bigger uploads\nclient_max_body_size 64m;\n"))
      << placed;
  EXPECT_EQ(active("nginx"), "active\n");
  // This also empties the log, so the search after the refused set below sees that run's calls
  // alone.
  EXPECT_NE(takeCalls().find("reload-or-restart nginx\n"), std::string::npos);

  // nginx -t refuses: the previous file is back and nginx is never reloaded.
  r = kelvctl({"dropin", "set", "nginx"}, "no_such_directive on;\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nginx -t refuses this drop-in: nginx -t: exit status 1"), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/nginx/conf.d/zz-kelvra-custom.conf"), placed);
  EXPECT_EQ(takeCalls().find("reload-or-restart"), std::string::npos);
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dropins/nginx.conf"), "# bigger uploads\nclient_max_body_size 64m;\n");
  // Putting the old text back is itself a save, so the refused text it replaces becomes version 1.
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/dropins/nginx/1.conf"), "no_such_directive on;\n");

  // Passes nginx -t but nginx is gone after the reload: rolled back, running again.
  bed().WriteFile("/run/kv-stop-nginx-once", "");
  r = kelvctl({"dropin", "set", "nginx"}, "keepalive_timeout 30s;\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the drop-in was placed and nginx did not stay healthy (nginx is not running after the change), "
                       "so it was rolled back automatically. nginx is running again on the previous configuration"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(active("nginx"), "active\n");
  EXPECT_EQ(bed().ReadFile("/etc/nginx/conf.d/zz-kelvra-custom.conf"), placed);
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dropins/nginx.conf"), "# bigger uploads\nclient_max_body_size 64m;\n");
  // History: each refused text went in and the text in force came back, newest first.
  BedResult h = kelvctl({"dropin", "history", "nginx"});
  // Two failed sets with two saves each give four versions. The sizes include the final newline:
  // "# bigger uploads" is 17 bytes and the directive 26, together 43. The preview column skips the
  // comment line and shows the directive.
  EXPECT_EQ(h.out,
            "Kept versions of the nginx drop-in (newest first):\n"
            "  1    1 lines     23 bytes  keepalive_timeout 30s;\n"
            "  2    2 lines     43 bytes  client_max_body_size 64m;\n"
            "  3    1 lines     22 bytes  no_such_directive on;\n"
            "  4    2 lines     43 bytes  client_max_body_size 64m;\n"
            "\nRestore one with: kelvctl dropin rollback nginx --version <n>\n")
      << h.err;

  // Version 1 back in force (nginx survives it this time); what it replaced is version 1 now.
  r = kelvctl({"dropin", "rollback", "nginx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dropins/nginx.conf"), "keepalive_timeout 30s;\n");
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/dropins/nginx/1.conf"),
            "# bigger uploads\nclient_max_body_size 64m;\n");
  // A rollback copies the kept version and does not use it up: the keepalive text was version 1
  // and has merely moved down to 2.
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/rendered/dropins/nginx/2.conf"), "keepalive_timeout 30s;\n");
  r = kelvctl({"dropin", "remove", "nginx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("the nginx drop-in is gone; nginx runs on Kelvra's own configuration again"), std::string::npos);
  EXPECT_EQ(sh("ls /etc/nginx/conf.d/"), "");
  EXPECT_EQ(active("nginx"), "active\n");
}

TEST_F(DropinsInBed, ApacheLinkComesAndGoes) {
  ASSERT_EQ(bed().Exec({"/usr/bin/systemctl", "stop", "nginx"}).status, 0);
  // The Undo repeats the stop and start from the end of the test, so that nginx is also brought
  // back when an assertion leaves the test early.
  Undo nginxBack([] {
    forget("apache");
    bed().Exec({"/usr/bin/systemctl", "stop", "apache2"});
    bed().Exec({"/usr/bin/systemctl", "start", "nginx"});
  });
  // The alias apache2 is accepted here, while the later calls use the canonical name apache for
  // the same drop-in.
  BedResult r = kelvctl({"dropin", "set", "apache2"}, "ServerTokens Prod\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("apache2.service");
  EXPECT_EQ(sh("readlink /etc/apache2/conf-enabled/zz-kelvra-custom.conf"), "../conf-available/zz-kelvra-custom.conf\n");
  EXPECT_EQ(active("apache2"), "active\n");
  r = kelvctl({"dropin", "set", "apache"}, "NoSuchDirective on\n");
  EXPECT_NE(r.err.find("apachectl configtest refuses this drop-in"), std::string::npos) << r.err;
  r = kelvctl({"dropin", "remove", "apache"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The closing `true` hides grep's non-zero status when nothing matches, which is the expected
  // case.
  EXPECT_EQ(sh("ls /etc/apache2/conf-enabled/ | grep kelvra; true"), "");
  bed().Exec({"/usr/bin/systemctl", "stop", "apache2"});
  ASSERT_EQ(bed().Exec({"/usr/bin/systemctl", "start", "nginx"}).status, 0);
}

TEST_F(DropinsInBed, PHPAndFPMAreTestedBeforeAnythingIsWritten) {
  Undo forgotten([] {
    forget("php");
    forget("fpm");
  });
  // The unclosed parenthesis is what the ini parser trips over; the valid first line does not save
  // the text.
  BedResult r = kelvctl({"dropin", "set", "php"}, "memory_limit = 256M\nfoo = (bar\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the PHP ini parser refuses this drop-in: PHP:  syntax error"), std::string::npos) << r.err;
  // An empty directory shows that the parser ran before the file was placed, not after.
  EXPECT_EQ(sh("ls /opt/kelvra/php/82/etc/conf.d/"), "");
  r = kelvctl({"dropin", "set", "php"}, "memory_limit = 256M\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bed().ReadFile("/opt/kelvra/php/82/etc/conf.d/zz-kelvra-custom.ini").find("\nmemory_limit = 256M\n"),
            std::string::npos);

  r = kelvctl({"dropin", "set", "fpm"}, "request_terminate_timeout = 30s\nrequest_slowlog_timeout = soon\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("php-fpm refuses this drop-in: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(line numbers in that message count from the top of a pool file; subtract 10 for the line in "
                       "your text)"),
            std::string::npos)
      << r.err;
  r = kelvctl({"dropin", "set", "fpm"}, "request_terminate_timeout = 30s\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls /opt/kelvra/php/82/etc/fpm.d/"), "00-kelvra-empty.conf\nzz-kelvra-custom.conf\n");
  // A section header would open another pool in the middle of the including one. It alone is
  // counted: "x = 1" adds no second violation.
  r = kelvctl({"dropin", "set", "fpm"}, "[www]\nx = 1\n");
  EXPECT_NE(r.err.find("this drop-in sets 1 thing(s) a drop-in may not set:\n  line 1: [www] — this file is included "
                       "inside a pool"),
            std::string::npos)
      << r.err;
}

TEST_F(DropinsInBed, SysctlKeysAreCheckedAgainstThisKernel) {
  // The newline is stripped because the value is pasted into the sysctl command that restores it.
  const std::string was = sh("sysctl -n net.ipv4.tcp_fin_timeout | tr -d '\\n'");
  // Removing the file does not reset the running kernel, so the old value is written back by hand.
  // `was` is declared before the Undo and therefore outlives the reference to it.
  Undo forgotten([&] {
    forget("sysctl");
    sh("sysctl -q -w net.ipv4.tcp_fin_timeout=" + was);
  });
  BedResult r = kelvctl({"dropin", "set", "sysctl"}, "net.ipv4.no_such_key = 1\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this kernel has no sysctl called net.ipv4.no_such_key (line 1)"), std::string::npos) << r.err;
  EXPECT_EQ(sh("ls /etc/sysctl.d/ | grep kelvra; true"), "");
  // A per-namespace key the bed may set: placed, applied by systemd-sysctl and read back.
  r = kelvctl({"dropin", "set", "sysctl"}, "net.ipv4.tcp_fin_timeout = 31\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("systemd-sysctl.service");
  // Reading the value from the kernel proves it was applied, which the presence of the file alone
  // would not.
  EXPECT_EQ(sh("sysctl -n net.ipv4.tcp_fin_timeout"), "31\n");
  ASSERT_EQ(kelvctl({"dropin", "remove", "sysctl"}).status, 0);
}

TEST_F(DropinsInBed, OperationTexts) {
  // A drop-in in force, for the list.
  ASSERT_EQ(kelvctl({"dropin", "set", "php"}, "memory_limit = 256M\n").status, 0);
  Undo forgotten([] {
    forget("php");
    bed().Sh("rm -f /srv/tuning.cnf");
  });
  // Empty input is refused by kelvctl's own input step, and its usage example names mariadb
  // whatever target was given.
  BedResult r = kelvctl({"dropin", "set", "nginx"}, "");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("give the drop-in on stdin or with --file: kelvctl dropin set mariadb --file tuning.cnf"),
            std::string::npos)
      << r.err;
  r = kelvctl({"dropin", "show", "nginx2"});
  EXPECT_NE(r.err.find("unknown drop-in target \"nginx2\" — this node accepts apache, fpm, mariadb, nginx, php, sysctl, "
                       "valkey"),
            std::string::npos)
      << r.err;
  // The version range is checked before anything is applied, so this answer comes even though
  // valkey is not installed.
  r = kelvctl({"dropin", "rollback", "valkey", "--version", "3"});
  EXPECT_NE(r.err.find("the valkey drop-in has 0 kept version(s); there is no version 3"), std::string::npos) << r.err;

  bed().WriteFile("/srv/tuning.cnf", "[mysqld]\nmax_connections = 500\n");
  // Names are matched without regard to case and through aliases: MySQL leads to mariadb. Showing
  // a target does not need its service to be installed.
  r = kelvctl({"dropin", "show", "MySQL"});
  EXPECT_EQ(r.out,
            "drop-in    mariadb (mariadb)\nrenders to /etc/mysql/conf.d/zz-kelvra-custom.cnf\n"
            "tested by  none — the health check and the automatic rollback are the whole net\n"
            "kept       0 previous version(s)\n\n(no drop-in set)\n")
      << r.err;
  r = kelvctl({"dropin", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The dash is padded to ten characters, not bytes: nine spaces of padding and one separator
  // follow it. The Apache path is longer than its 42 columns and simply pushes the rest to the
  // right.
  EXPECT_NE(r.out.find("Config drop-ins:\n  apache    —          /etc/apache2/conf-available/zz-kelvra-custom.conf "
                       "config test\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  valkey    —          /etc/valkey/zz-kelvra-custom.conf          health check + rollback  "
                       "(not installed on this node)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  php       1 lines    /opt/kelvra/php/82/etc/conf.d/zz-kelvra-custom.ini config test\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kelvra::testing
