// `kelvctl join` end to end on a fresh server: a bed over the "fresh" image
// (systemd and kelvctl's libraries only; what the join installs waits in apt's
// archive), made to look like an Ubuntu 26.04 machine on bare metal with a
// fully qualified name and a global IPv4 on loopback. This project's own
// certificate service and a stub panel answering the hello listen inside the
// bed, so nothing leaves it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "lifecycle/join_code.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kFQDN = "node1.bed.test";
constexpr const char* kPanel = "https://panel.bed.test:8443";
constexpr const char* kAddress = "192.0.2.10";

class JoinInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = new Bed("fresh");
    Bed& bed = *bed_;
    bed.WriteFile("/etc/os-release",
                  "PRETTY_NAME=\"Ubuntu 26.04 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"26.04\"\nID=ubuntu\nID_LIKE=debian\n");
    // The bed is a container; the stand-in answers as a bare-metal machine does.
    bed.WriteFile("/usr/bin/systemd-detect-virt", "#!/bin/sh\necho none\nexit 1\n", 0755);
    std::ifstream unit(std::string(KELVRA_SOURCE_DIR) + "/packaging/kelvra-agent.service");
    std::stringstream text;
    text << unit.rdbuf();
    bed.WriteFile("/etc/systemd/system/kelvra-agent.service", text.str());
    BedResult r = bed.Sh(std::string("set -e\ncp ") + bed.Kelvctl() +
                         " /usr/bin/kelvctl\n"
                         "systemctl daemon-reload\n"
                         "hostname node1.bed.test && echo node1.bed.test > /etc/hostname\n"
                         "printf '127.0.0.1 panel.bed.test\\n192.0.2.10 node1.bed.test\\n' >> /etc/hosts\n"
                         "ip addr add 192.0.2.10/32 dev lo\n"
                         // The stub panel: a certificate the bed's store trusts and a hello file.
                         "mkdir -p /srv/panel/api/v1/nodes/provision && cd /srv/panel\n"
                         "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=panel.bed.test "
                         "-addext subjectAltName=DNS:panel.bed.test -keyout key.pem -out cert.pem 2>/dev/null\n"
                         "cp cert.pem /usr/local/share/ca-certificates/kelvra-bed-panel.crt\n"
                         "update-ca-certificates >/dev/null 2>&1\n"
                         "printf '{\"your_ip\": \"192.0.2.10\", \"panel\": \"bed\"}' > api/v1/nodes/provision/hello\n"
                         "systemd-run -q --unit=bed-panel -p WorkingDirectory=/srv/panel openssl s_server -quiet "
                         "-WWW -accept 8443 -cert cert.pem -key key.pem\n"
                         // The certificate service of the fleet.
                         "kelvctl ca init --dir /root/ca >/dev/null\n"
                         "systemd-run -q --unit=bed-ca kelvctl ca serve --dir /root/ca --listen 127.0.0.1:9444 "
                         "--host 127.0.0.1\n"
                         "for i in $(seq 600); do\n"
                         "  ss -Hltn | grep -q ':9444 ' && ss -Hltn | grep -q ':8443 ' && exit 0; sleep 0.1\n"
                         "done\nss -ltn; exit 1\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("bed-ca") << bed.Diagnose("bed-panel");
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }

  // A join code for this bed, with a new token of the fleet's authority.
  static std::string newCode() {
    BedResult tok = bed_->Exec({"kelvctl", "ca", "token", "new", "--node", "node1", "--dir", "/root/ca"});
    EXPECT_EQ(tok.status, 0) << tok.err;
    lifecycle::join::Code c;
    c.V = lifecycle::join::kCodeVersion;
    c.Panel = kPanel;
    c.CA = "127.0.0.1:9444";
    c.Token = std::string(tok.out.substr(0, tok.out.find('\n')));
    c.Roles = {"ftp"};
    c.FQDN = kFQDN;
    c.Expires = base::Time::Now().Add(base::Duration(base::Duration::Hour));
    c.PanelIPs = {"198.51.100.7"};
    return lifecycle::join::Encode(c);
  }
  static BedResult join(const std::string& code, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {"kelvctl", "join", "--code-stdin", "--no-report"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return bed_->Exec(argv, code + "\n");
  }

  static Bed* bed_;
};

Bed* JoinInBed::bed_ = nullptr;

TEST_F(JoinInBed, AFreshServerJoinsThenRetriesAndResets) {
  Bed& bed = *bed_;
  const std::string code = newCode();

  BedResult dry = join(code, {"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("dry run: the preflight passed and nothing was installed"), std::string::npos) << dry.out;
  EXPECT_EQ(bed.Sh("dpkg-query -W -f '${db:Status-Abbrev}' proftpd-core 2>/dev/null").out.substr(0, 2), "")
      << "a dry run installed the ftp role";

  BedResult first = join(code);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("certificate issued for node1.bed.test"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("[kelvra] roles: ftp installed"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("[kelvra] services: agent running"), std::string::npos) << first.out;
  EXPECT_EQ(bed.Sh("dpkg-query -W -f '${db:Status-Abbrev}' proftpd-core").out.substr(0, 2), "ii");
  EXPECT_EQ(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out, "active\n");
  std::string node = bed.ReadFile("/etc/kelvra/node.yaml");
  EXPECT_NE(node.find("- ftp"), std::string::npos) << node;
  EXPECT_NE(node.find("198.51.100.7"), std::string::npos) << node;
  EXPECT_FALSE(bed.ReadFile("/etc/kelvra/agent/node.crt").empty());

  // The same code again: the token is spent, and only --retry resumes with
  // the certificate the first run bought.
  BedResult again = join(code);
  EXPECT_NE(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("failed during enrolment"), std::string::npos) << again.out << again.err;
  BedResult retry = join(code, {"--retry"});
  EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
  EXPECT_NE(retry.out.find("resumes with the certificate that attempt bought"), std::string::npos) << retry.out;
  EXPECT_NE(retry.out.find("role ftp is already installed and configured"), std::string::npos) << retry.out;

  BedResult reset = bed.Exec({"kelvctl", "join", "--reset"});
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_NE(reset.out.find("[kelvra] cleared the panel binding in node.yaml\n"), std::string::npos) << reset.out;
  EXPECT_NE(bed.Exec({"systemctl", "is-active", "kelvra-agent.service"}).out, "active\n");
  EXPECT_TRUE(bed.ReadFile("/etc/kelvra/agent/node.crt").empty());
  // A new code enrols the reset node again.
  BedResult rejoin = join(newCode());
  EXPECT_EQ(rejoin.status, 0) << rejoin.out << rejoin.err;
  EXPECT_NE(rejoin.out.find("certificate issued for node1.bed.test"), std::string::npos) << rejoin.out;
}

}  // namespace
}  // namespace kelvra::testing
