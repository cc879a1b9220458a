// The FTP server with the real ProFTPD and systemd of the daemon test bed:
// every rendered variant passes proftpd's own check, and FTPS logins work
// end to end on the bed's private loopback with curl, confined to their
// scope; plain FTP, wrong passwords, a scope swapped for a link, a disabled
// login and a suspended account's login are refused.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class FTPInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    ASSERT_EQ(bed.Sh("id dave >/dev/null 2>&1 || useradd -m dave; mkdir -p /home/dave/site/pub /home/dave/elsewhere && "
                     "echo hello >/home/dave/site/pub/hello.txt && echo secret >/home/dave/elsewhere/secret.txt && "
                     "chown -R dave:dave /home/dave")
                  .status,
              0);
    account("active");
    node("");
    BedResult r = kelvctl({"ftp", "add", "dave", "dave_trig1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "disable", "--now", "proftpd.service"}); }
  static void account(const std::string& state) {
    Bed::Shared().WriteFile("/etc/kelvra/accounts/dave.yaml", "username: dave\ntype: user\nstate: " + state + "\n",
                            0600);
  }
  static void node(const std::string& ipv4) {
    Bed::Shared().WriteFile("/etc/kelvra/node.yaml", "hostname: ftp.bed.test\n" +
                                                         (ipv4.empty() ? "" : "ipv4: " + ipv4 + "\n") +
                                                         "roles:\n    - ftp\n");
  }
  // A certificate for the host name: "ec", "rsa", "garbage" or "" (none).
  static void certificate(const std::string& kind) {
    std::string d = "/etc/kelvra/ssl/ftp.bed.test";
    std::string s = "rm -rf " + d + "; ";
    if (kind == "ec" || kind == "rsa")
      s += "mkdir -p " + d + " && openssl req -x509 -newkey " +
           (kind == "ec" ? "ec -pkeyopt ec_paramgen_curve:P-256" : "rsa:2048") +
           " -nodes -subj /CN=ftp.bed.test -days 2 -keyout " + d + "/privkey.pem -out " + d +
           "/fullchain.pem 2>/dev/null";
    // A first block that is PEM but no certificate OpenSSL can parse.
    if (kind == "garbage")
      s += "mkdir -p " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -days 2 -keyout " + d +
           "/privkey.pem -out " + d + "/c.pem 2>/dev/null && { printf -- '-----BEGIN CERTIFICATE-----\\nAAAAAAAA\\n"
           "-----END CERTIFICATE-----\\n'; cat " + d + "/c.pem; } >" + d + "/fullchain.pem";
    ASSERT_EQ(Bed::Shared().Sh(s).status, 0) << s;
  }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // The FTP convergence, as every change of a login runs it: a new
  // password for the suite's own login.
  // Every change restarts the daemon; systemd's start limit (5 in 10 s) is
  // cleared first so that a quick series of changes is not refused.
  static BedResult reconcile() {
    Bed::Shared().Exec({"systemctl", "reset-failed", "proftpd.service"});
    return kelvctl({"ftp", "passwd", "dave_trig1", "--account", "dave"});
  }
  static std::string password(const BedResult& r) {
    size_t p = r.out.rfind("password: ");
    if (p == std::string::npos) return "";
    std::string pw = r.out.substr(p + 10);
    while (!pw.empty() && pw.back() == '\n') pw.pop_back();
    return pw;
  }
  // curl over FTPS (or plain FTP) on the bed's loopback: its exit status and
  // output.
  static BedResult curl(const std::string& login, const std::string& pw, const std::string& path, bool tls = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-u", login + ":" + pw};
    if (tls) {
      argv.push_back("--ssl-reqd");
      argv.push_back("-k");
    }
    argv.push_back("ftp://127.0.0.1:21" + path);
    return Bed::Shared().Exec(argv);
  }
};

TEST_F(FTPInBed, EveryRenderedVariantPassesProftpdsCheck) {
  Bed& bed = Bed::Shared();
  for (auto [kind, ipv4] : {std::pair{"", ""}, {"ec", ""}, {"rsa", "192.0.2.10"}, {"garbage", ""}, {"ec", "192.0.2.10"}}) {
    certificate(kind);
    node(ipv4);
    BedResult r = reconcile();
    // A first certificate that does not parse renders the RSA directives; the
    // daemon then refuses to start, and the change says so.
    if (std::string(kind) == "garbage")
      EXPECT_NE(r.err.find("restarting proftpd.service: "), std::string::npos) << r.out << r.err;
    else
      ASSERT_EQ(r.status, 0) << kind << "\n" << r.out << r.err;
    BedResult t = bed.Exec({"proftpd", "-t", "-c", "/etc/proftpd/proftpd.conf"});
    // ProFTPD 1.3.8 has the delay, listing and transfer modules built in: it
    // notes them as already loaded and goes on. It refuses a certificate
    // that does not parse, which the change above reported.
    if (std::string(kind) == "garbage") {
      EXPECT_NE(t.status, 0);
      EXPECT_NE(t.err.find("TLSRSACertificateFile: '/etc/proftpd/tls/server.crt' does not exist or does not contain a "
                           "certificate"),
                std::string::npos)
          << t.err;
    } else {
      EXPECT_EQ(t.status, 0) << kind << " " << ipv4 << "\n" << t.out << t.err << bed.ReadFile("/etc/proftpd/proftpd.conf");
    }
    const std::string conf = bed.ReadFile("/etc/proftpd/proftpd.conf");
    EXPECT_EQ(conf.find("mod_tls.c") != std::string::npos, std::string(kind) != "") << kind;
    EXPECT_EQ(conf.find("TLSECCertificateFile") != std::string::npos, std::string(kind) == "ec") << kind;
    EXPECT_EQ(conf.find("TLSRSACertificateFile") != std::string::npos, std::string(kind) == "rsa" || std::string(kind) == "garbage") << kind;
    EXPECT_EQ(conf.find("MasqueradeAddress") != std::string::npos, std::string(ipv4) != "") << kind;
    const bool running = std::string(kind) == "ec" || std::string(kind) == "rsa";
    EXPECT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "proftpd.service"}).status == 0, running)
        << kind << bed.Diagnose("proftpd.service");
  }
  node("");
}

TEST_F(FTPInBed, FTPSLoginsAreConfinedAndEverythingElseIsRefused) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  BedResult add = kelvctl({"ftp", "add", "dave", "dave_web1", "--scope", "site"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const std::string pw = password(add);
  ASSERT_EQ(pw.size(), 24u) << add.out;
  ASSERT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "proftpd.service"}).status, 0)
      << bed.Diagnose("proftpd.service");

  // The scope is the root: its entries are listed, and nothing above it can
  // be reached.
  BedResult list = curl("dave_web1", pw, "/");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("pub"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("elsewhere"), std::string::npos);
  BedResult file = curl("dave_web1", pw, "/pub/hello.txt");
  EXPECT_EQ(file.out, "hello\n") << file.err;
  EXPECT_NE(curl("dave_web1", pw, "/../elsewhere/secret.txt").out, "secret\n");

  // Plain FTP cannot log in; a wrong password gets 530.
  BedResult plain = curl("dave_web1", pw, "/", false);
  EXPECT_NE(plain.status, 0);
  BedResult wrong = curl("dave_web1", "not-the-password", "/");
  EXPECT_EQ(wrong.status, 67) << wrong.err;  // curl: login denied
  EXPECT_NE(wrong.err.find("530"), std::string::npos) << wrong.err;

  // The scope swapped for a link out of it: the login is refused.
  ASSERT_EQ(bed.Sh("mv /home/dave/site /home/dave/site.real && ln -s /home/dave/elsewhere /home/dave/site").status, 0);
  BedResult linked = curl("dave_web1", pw, "/secret.txt");
  EXPECT_NE(linked.out, "secret\n");
  EXPECT_NE(linked.status, 0);
  ASSERT_EQ(bed.Sh("rm /home/dave/site && mv /home/dave/site.real /home/dave/site").status, 0);
  EXPECT_EQ(curl("dave_web1", pw, "/pub/hello.txt").out, "hello\n");

  // A suspended account's logins leave the user file at the next reconcile.
  account("suspended");
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(bed.ReadFile("/etc/proftpd/kelvra.passwd").find("dave_web1:"), std::string::npos);
  EXPECT_EQ(curl("dave_web1", pw, "/").status, 67);
  account("active");
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(curl("dave_web1", pw, "/pub/hello.txt").out, "hello\n");

  // A disabled login is left out as well.
  std::string rec = bed.ReadFile("/etc/kelvra/ftp/dave_web1.yaml");
  bed.WriteFile("/etc/kelvra/ftp/dave_web1.yaml", rec + "disabled: true\n", 0600);
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(curl("dave_web1", pw, "/").status, 67);
  ASSERT_EQ(kelvctl({"ftp", "remove", "dave_web1", "--account", "dave"}).status, 0);
}

}  // namespace
}  // namespace kelvra::testing
