/*
 * Checks the certificate code against the openssl program instead of fixed samples. The suite
 * makes its keys and certificates once in a shared temporary directory, and the cases read them
 * back through file(). One test pairs certificates with right, wrong and malformed keys; the other
 * stages them into fresh directories and checks messages, contents and modes, then has openssl
 * read the staged pair. The program must be found on the machine, and the expiry cases depend on
 * certificates made moments before.
 */
#include "foreign/certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

// Runs the real openssl in dir; its standard output.
std::string openssl(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  sys::Command cmd;
  cmd.program = "openssl";
  cmd.args = std::move(args);
  cmd.dir = dir;
  if (!input.empty()) cmd.input = input;
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(cmd);
  // Throwing ends the setup or the test at once; an empty output handed on could make two failed
  // runs compare equal.
  if (done.err) throw std::runtime_error("openssl: " + done.err.Message() + " " + done.errout);
  return done.out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Certificates and keys made by the real openssl once for every case.
class Certs : public ::testing::Test {
 protected:
  // Making RSA keys is slow, so the files are shared by both tests, which must leave them
  // unchanged.
  static void SetUpTestSuite() {
    tmp_ = new kelvra::testing::TempDir();
    const std::string d = tmp_->path();
    openssl(d, {"genrsa", "-out", "rsa.key", "2048"});
    // A key that belongs to none of the certificates, for the mismatch cases.
    openssl(d, {"genrsa", "-out", "other.key", "2048"});
    // ecparam writes an "EC PARAMETERS" block ahead of the key.
    openssl(d, {"ecparam", "-name", "prime256v1", "-genkey", "-out", "ec.key"});
    // 14 and 16 days lie on either side of the 15-day limit for the expiry warning; 400 is well
    // beyond it.
    for (int days : {14, 16, 400}) {
      openssl(d, {"req", "-x509", "-new", "-key", "rsa.key", "-subj", "/CN=a.example", "-addext",
                  "subjectAltName=DNS:a.example,DNS:*.a.example", "-days", std::to_string(days), "-out",
                  "rsa" + std::to_string(days) + ".pem"});
    }
    openssl(d, {"req", "-x509", "-new", "-key", "ec.key", "-subj", "/CN=e.example", "-addext",
                "subjectAltName=DNS:e.example", "-days", "30", "-out", "ec.pem"});
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static std::string file(const std::string& name) { return slurp(tmp_->path() + "/" + name); }
  static kelvra::testing::TempDir* tmp_;
};
kelvra::testing::TempDir* Certs::tmp_ = nullptr;

TEST_F(Certs, KeyMatching) {
  auto rsa = parsePEMCert("junk\n" + file("ec.key") + file("rsa400.pem"));  // other blocks passed over
  ASSERT_TRUE(rsa) << rsa.error().Message();
  auto ec = parsePEMCert(file("ec.pem"));
  ASSERT_TRUE(ec);
  // Guards the case below: without the parameters block in front, finding the key behind it would
  // prove nothing.
  ASSERT_TRUE(file("ec.key").starts_with("-----BEGIN EC PARAMETERS-----"));
  const std::string pkcs8 = openssl(tmp_->path(), {"pkcs8", "-topk8", "-nocrypt", "-in", "ec.key"});
  // -traditional asks for the PKCS#1 form; the genrsa row takes the key file as it was written.
  const std::string pkcs1 = openssl(tmp_->path(), {"rsa", "-in", "rsa.key", "-traditional"});
  const struct {
    const char* name;
    const ca::Certificate& cert;
    std::string key;
    const char* err;  // empty: they match
  } cases[] = {
      {"rsa pkcs8 (genrsa)", *rsa, file("rsa.key"), ""},
      {"rsa pkcs1", *rsa, pkcs1, ""},
      {"ec sec1 after parameters", *ec, file("ec.key"), ""},
      {"ec pkcs8", *ec, pkcs8, ""},
      {"other rsa key", *rsa, file("other.key"), "the public key in the certificate is not the one this private key derives"},
      {"ec key for rsa cert", *rsa, file("ec.key"), "the public key in the certificate is not the one this private key derives"},
      {"empty", *rsa, "", "no private key block found"},
      {"no pem", *rsa, "not a key", "no PEM block in the private key"},
      {"blanks only", *rsa, " \n", "no PEM block in the private key"},
      {"certificate only", *rsa, file("rsa400.pem"), "the private key is in none of PKCS#8, SEC1 or PKCS#1 form"},
  };
  for (const auto& c : cases) {
    base::Error err = certMatchesKey(c.cert, c.key);
    // No error is compared as the empty string, the table's mark for a match.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
  }
  EXPECT_TRUE(certIsWildcard(file("rsa400.pem")));
  EXPECT_FALSE(certIsWildcard(file("ec.pem")));
  EXPECT_FALSE(certIsWildcard("nothing"));
  EXPECT_EQ(parsePEMCert(file("rsa.key")).error().Message(), "no CERTIFICATE block found");
}

TEST_F(Certs, StagingAndExpiry) {
  // A tight umask, as root's may be: the certificate directory is 0755 all the same.
  struct umaskScope {
    // The umask belongs to the whole process, so the destructor restores it even when an ASSERT
    // leaves the test early.
    mode_t was = ::umask(077);
    ~umaskScope() { ::umask(was); }
  } tight;
  // One reading of the clock serves all rows. The expired row adds 30 days to it, which puts a
  // 14-day certificate 16 days past its end.
  const int64_t now = ::time(nullptr);
  const struct {
    const char* name;
    std::string cert, key, chain;
    int64_t now;
    bool staged;
    const char* line;  // start of the warning, or of the note when `note`
    bool note;
  } cases[] = {
      {"valid", file("rsa400.pem"), file("rsa.key"), "", now, true, "a.example: certificate valid until ", true},
      {"16 days", file("rsa16.pem"), file("rsa.key"), file("ec.pem") + "\n\n", now, true,
       "a.example: certificate valid until ", true},
      {"14 days", file("rsa14.pem"), file("rsa.key"), "", now, true,
       "a.example: the certificate in the backup expires on ", false},
      {"expired", file("rsa14.pem"), file("rsa.key"), "", now + 30 * 86400, true,
       "a.example: the certificate in the backup expired on ", false},
      {"mismatch", file("rsa400.pem"), file("other.key"), "", now, false,
       "a.example: the certificate and the private key in the backup do not belong together (the public key in the "
       "certificate is not the one this private key derives)",
       false},
      {"unreadable", "garbage", file("rsa.key"), "", now, false,
       "a.example: the certificate in the backup is not readable (no CERTIFICATE block found)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stage and mapping per row, so files and messages of one row cannot satisfy the next.
    kelvra::testing::TempDir dir;
    auto stage = Stage::open(dir.path());
    ASSERT_TRUE(stage);
    importMapping m;
    const StagedCert got = sslToStage(nullptr, "a.example", c.cert, c.key, c.chain, m, **stage, c.now);
    EXPECT_EQ(got.staged, c.staged);
    const auto& lines = c.note ? m.Notes : m.Warnings;
    // Exactly one line in the expected list and none in the other: a row that both warned and
    // noted would fail.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ((c.note ? m.Warnings : m.Notes).size(), 0u);
    if (!c.staged) {
      EXPECT_EQ(got.dir, "");
      continue;
    }
    EXPECT_EQ(got.dir, "ssl/a.example");
    const std::string d = dir.path() + "/ssl/a.example/";
    // Rebuilds the staged text on its own: trailing line feeds cut, one added. In the 16 days row
    // the chain was given with two extra line feeds, and the file must hold ec.pem with its own
    // single one.
    std::string want = c.cert;
    while (want.ends_with('\n')) want.pop_back();
    want += "\n";
    if (!c.chain.empty()) want += file("ec.pem");
    EXPECT_EQ(slurp(d + "fullchain.pem"), want);
    struct stat st;
    ASSERT_EQ(::stat((d + "privkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "whatever the umask";
    // The real openssl reads both files back and finds the same public key.
    EXPECT_TRUE(openssl(d, {"x509", "-noout", "-enddate", "-in", "fullchain.pem"}).starts_with("notAfter="));
    EXPECT_EQ(openssl(d, {"pkey", "-pubout", "-in", "privkey.pem"}),
              openssl(d, {"x509", "-noout", "-pubkey", "-in", "fullchain.pem"}));
  }
  // The directory is given 0755 when it was there already; one that cannot
  // be a directory stages nothing and says why.
  {
    kelvra::testing::TempDir there;
    // Both levels start at 0700, and only a mode set explicitly on the existing directory gives
    // the 0755 expected below.
    ASSERT_EQ(::mkdir((there.path() + "/ssl").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((there.path() + "/ssl/a.example").c_str(), 0700), 0);
    auto s = Stage::open(there.path());
    ASSERT_TRUE(s);
    importMapping mm;
    EXPECT_TRUE(sslToStage(nullptr, "a.example", file("rsa400.pem"), file("rsa.key"), "", mm, **s).staged);
    struct stat st;
    ASSERT_EQ(::stat((there.path() + "/ssl/a.example").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A plain file where the directory should go makes makeDir fail; the warning must name the
    // domain and the failed mkdir.
    ASSERT_TRUE(base::WriteFileAtomic(there.path() + "/ssl/b.example", "a file", 0644));
    importMapping blocked;
    EXPECT_FALSE(sslToStage(nullptr, "b.example", file("rsa400.pem"), file("rsa.key"), "", blocked, **s).staged);
    ASSERT_EQ(blocked.Warnings.size(), 1u);
    EXPECT_TRUE(blocked.Warnings[0].starts_with("b.example: mkdir ")) << blocked.Warnings[0];
  }
  // Without a key nothing happens, silently.
  kelvra::testing::TempDir dir;
  auto stage = Stage::open(dir.path());
  importMapping m;
  // An empty key ends sslToStage before the certificate is parsed, hence neither warning nor note.
  EXPECT_FALSE(sslToStage(nullptr, "a.example", file("rsa400.pem"), "", "", m, **stage).staged);
  EXPECT_TRUE(m.Warnings.empty() && m.Notes.empty());
}

}  // namespace
}  // namespace kelvra::foreign
