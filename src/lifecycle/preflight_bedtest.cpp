// `kelvctl node preflight` end to end inside the daemon test bed: a booted
// systemd with a real nginx holding port 80, a real timedated answering the
// clock row, and the bed's own network (loopback only, so nothing leaves).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

class PreflightInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    // The suite's own node record, whatever other suites of the bed left.
    bed.Sh("mv /etc/kelvra/node.yaml /etc/kelvra/node.yaml.aside 2>/dev/null; true");
    // nginx as the image has it (Debian's default site on port 80), whatever
    // an earlier suite of the bed made of it; the bed's own comes back at the
    // end.
    nginx() = std::make_unique<KeptInBed>(bed, std::vector<std::string>{"/etc/nginx"});
    std::error_code err;
    std::filesystem::remove_all(bed.HostPath("/etc/nginx"), err);
    ASSERT_FALSE(err) << err.message();
    std::filesystem::copy(bed.ImageRoot() + "/etc/nginx", bed.HostPath("/etc/nginx"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, err);
    ASSERT_FALSE(err) << err.message();
    BedResult r = bed.Exec({"systemctl", "start", "nginx.service"});
    ASSERT_EQ(r.status, 0) << r.err << bed.Diagnose("nginx.service");
  }
  static void TearDownTestSuite() {
    Bed::Shared().Exec({"systemctl", "stop", "nginx.service"});
    nginx().reset();
    Bed::Shared().Sh("mv /etc/kelvra/node.yaml.aside /etc/kelvra/node.yaml 2>/dev/null; true");
  }
  static std::unique_ptr<KeptInBed>& nginx() {
    static std::unique_ptr<KeptInBed> kept;
    return kept;
  }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // The lines of the report's row `name` (the row and its remedy).
  static std::string row(const std::string& text, const std::string& name) {
    size_t at = text.find(" " + name + " ");
    if (at == std::string::npos) return "(no row " + name + ")";
    size_t start = text.rfind('\n', at) + 1;
    size_t end = text.find('\n', at);
    if (end != std::string::npos && text.compare(end + 1, 7, "       ") == 0) end = text.find('\n', end + 1);
    return text.substr(start, end - start);
  }
};

TEST_F(PreflightInBed, RealNginxOnPort80FailsTheRunWithItsRemedy) {
  BedResult r = kelvctl({"node", "preflight", "--roles", "web"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(row(r.out, "port 80/tcp free"),
            "  FAIL port 80/tcp free             HTTP is in use by nginx\n"
            "       stop and disable nginx (`systemctl disable --now nginx`), or join this server without the web role");
  EXPECT_EQ(row(r.out, "port 443/tcp free"), "  ok   port 443/tcp free            HTTPS, nothing listening");
  // Debian 12: the operating-system row fails on its own.
  EXPECT_EQ(row(r.out, "operating system"),
            "  FAIL operating system             Debian GNU/Linux 12 (bookworm)\n"
            "       Kelvra nodes run Ubuntu 26.04 LTS. Reinstall this server with it.");
  EXPECT_EQ(row(r.out, "systemd"), "  ok   systemd                      init system");
  EXPECT_TRUE(row(r.out, "virtualization").starts_with("  FAIL virtualization               systemd-nspawn container\n"));
  // A real timedated answers here (whatever NTP's state in a container is).
  std::string clock = row(r.out, "time synchronised");
  EXPECT_EQ(clock.find("timedatectl did not answer"), std::string::npos) << clock;
  EXPECT_TRUE(clock.find("NTP synchronised") != std::string::npos ||
              clock.find("NTP is not synchronised (yet)") != std::string::npos)
      << clock;
  EXPECT_NE(row(r.out, "fresh server").find("Apache, Dovecot, MariaDB,"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("check(s) failed — nothing has been installed.\n")) << r.out;

  BedResult json = kelvctl({"node", "preflight", "--roles", "web", "--json"});
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_NE(json.out.find("\"pass\": false"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"detail\": \"HTTP is in use by nginx\""), std::string::npos) << json.out;
}

TEST_F(PreflightInBed, AnExistingWebNodeOwnsItsNginx) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - web\n");
  const Undo removed([&bed] { bed.Sh("rm -f /etc/kelvra/node.yaml"); });
  BedResult r = kelvctl({"node", "preflight", "--roles", "web", "--existing"});
  bed.Sh("rm -f /etc/kelvra/node.yaml");
  EXPECT_EQ(row(r.out, "port 80/tcp free"),
            "  ok   port 80/tcp free             HTTP, held by nginx — this node's web role")
      << r.out;
  EXPECT_EQ(row(r.out, "fresh server"),
            "  -    fresh server                 this machine is already a Kelvra node, so its own services are "
            "expected");
  // Without --existing the same record is an earlier install.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - web\n");
  r = kelvctl({"node", "preflight", "--roles", "db"});
  bed.Sh("rm -f /etc/kelvra/node.yaml");
  EXPECT_TRUE(row(r.out, "no previous Kelvra install")
                  .starts_with("  FAIL no previous Kelvra install   /etc/kelvra/node.yaml exists\n       this mac"))
      << r.out;
}

TEST_F(PreflightInBed, RoleListRefusals) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"node", "preflight"}, "name the roles this node will carry, e.g. --roles web,db"},
      {{"node", "preflight", "--roles", " , "}, "name at least one role, e.g. --roles web,db"},
      {{"node", "preflight", "--roles", "web,mx"}, "unknown role \"mx\" (valid: web, db, mail, dns, backup, ftp)"},
  };
  for (const auto& c : cases) {
    BedResult r = kelvctl(c.args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
}

}  // namespace
}  // namespace kelvra::testing
