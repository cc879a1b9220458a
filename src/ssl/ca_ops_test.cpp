/*
 * Checks the view's text word for word and drives ssl.ca.set through the operation registry
 * against a node.yaml written for each test. A test calls the fixture's set and then compares the
 * returned view, the collected warnings and the file on disk. The CASet tests need root and are
 * skipped without it, while the text test runs for any user.
 */
#include "ssl/ca_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

TEST(SSLCAView, Text) {
  // Covers the lines for an override, a fallback, an account mail and a present certificate.
  // HostnameResolves stays false, which shows that the certificate line does not depend on it.
  SSLCAView v{.Primary = {"letsencrypt", "Let's Encrypt", "https://ca.example/dir", true, true},
              .Fallback = SSLCAProfileView{"zerossl", "ZeroSSL", "https://acme.zerossl.com/v2/DV90", false, false},
              .Email = "ops@a.test",
              .Hostname = "node1.a.test",
              .HostnameCert = true,
              .HostnameCertPresent = true,
              .HostnameCertExpires = "2027-03-01"};
  EXPECT_EQ(v.Text(),
            "primary       Let's Encrypt\n"
            "              https://ca.example/dir\n"
            "              (directory overridden on this node)\n"
            "              account registered\n"
            "fallback      ZeroSSL (rate limits and outages only)\n"
            "              https://acme.zerossl.com/v2/DV90\n"
            "              account not registered yet\n"
            "account mail  ops@a.test\n"
            "\n"
            "hostname      node1.a.test\n"
            "  automatic   on\n"
            "  certificate present, expires 2027-03-01");
  // The opposite case: no fallback, no mail and no certificate, so the mail line disappears and
  // the fallback reads "off". HostnameCert keeps its default of false, hence "automatic   off".
  SSLCAView w{.Primary = {"internal", "Kelvra internal test CA", "https://t.test/dir", false, false},
              .TestFleet = true,
              .Internal = true,
              .Hostname = "node1.a.test"};
  EXPECT_EQ(w.Text(),
            "primary       Kelvra internal test CA\n"
            "              https://t.test/dir\n"
            "              account not registered yet\n"
            "fallback      off\n"
            "test fleet    yes \u2014 this machine may order from the internal test CA\n"
            "              certificates from here are trusted by the test fleet and by\n"
            "              nobody else (kelvctl ssl testca show)\n"
            "\n"
            "hostname      node1.a.test\n"
            "  automatic   off\n"
            "  certificate none yet \u2014 node1.a.test does not resolve to this node, and that is\n"
            "              the precheck; nothing is ordered until it does");
  // This flag changes only the closing lines, so comparing the end is enough; it also proves that
  // no line break trails the text.
  w.HostnameResolves = true;
  EXPECT_TRUE(w.Text().ends_with("  certificate none yet \u2014 the next `kelvctl reconcile` orders one"));
}

// GoogleTest builds a new fixture object for each test, so the warnings start empty and the node
// file is written afresh.
class CASet : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so nothing is registered or written. TearDown still runs and
    // then resets a registry this fixture has not filled.
    if (::geteuid() != 0) GTEST_SKIP() << "ssl.ca.set requires root";
    // Clearing first keeps operations registered earlier in the same process from mixing with
    // those added next.
    opreg::ResetRegistryForTesting();
    registerCAOps();
    testing::WriteFile(paths::Etc() + "/node.yaml", kNode);
  }
  void TearDown() override { opreg::ResetRegistryForTesting(); }
  // Goes through Lookup and Invoke because sslCASet has internal linkage in its own source file.
  // The context is new for each call, but warnings add up in the fixture over a whole test.
  base::Result<base::Any> set(SSLCASetParams p) {
    opreg::Ctx ctx;
    ctx.Warn = [this](const std::string& line) { warnings += line; };
    return opreg::Lookup("ssl.ca.set")->Invoke(ctx, base::Any::Of(std::move(p)));
  }
  std::string nodeFile() { return kelvra::testing::MustRead(paths::Etc() + "/node.yaml"); }

  // The record has a primary directory of its own and no test fleet mark. The tests rely on both:
  // the first lets the same URL be set again without a warning, the second makes the internal
  // profile fail.
  static constexpr const char* kNode =
      "hostname: localhost\nroles:\n  - web\nwebserver: nginx\nipv4: 192.0.2.1\ndefault_php: \"84\"\n"
      "acme_email: \"\"\nacme:\n  directory: https://ca.example/dir\n";
  testing::ScopedRoot root;
  std::string warnings;
};

TEST_F(CASet, RefusalsChangeNothing) {
  // The first and last cases pass Fallback "off" ahead of the parameter that is refused, so the
  // record in memory has already changed when the failure comes. An empty message means that the
  // text is not compared.
  struct Case {
    SSLCASetParams p;
    std::string code, field, message;
  } cases[] = {
      {{.Fallback = "off", .Profile = "internal"}, "test_fleet_required", "profile", ""},
      {{.Directory = "https://b.example/dir", .DefaultDirectory = true}, "invalid_parameter", "directory",
       "--directory and --default-directory contradict each other"},
      {{.Directory = " https://b.example/dir"}, "invalid_parameter", "directory",
       "an ACME directory is a URL, and \" https://b.example/dir\" is not one"},
      {{.Directory = "ftp://b.example/dir"}, "invalid_parameter", "directory", ""},
      {{.Directory = "https://u:p@b.example/dir"}, "invalid_parameter", "directory", ""},
      {{.Fallback = "off", .InternalDirectory = "not a url"}, "invalid_parameter", "internal_directory",
       "an ACME directory is a URL, and \"not a url\" is not one"},
  };
  const std::string before = nodeFile();
  for (const auto& c : cases) {
    auto r = set(c.p);
    // The assertion must stop the test here, because the error is read from the result in the next
    // step.
    ASSERT_FALSE(r) << c.code;
    const auto* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
    if (!c.message.empty()) { EXPECT_EQ(f->Message, c.message); }
    // Compares the whole file, so even a rewrite with the same settings in another layout would
    // fail.
    EXPECT_EQ(nodeFile(), before) << c.code;
  }
}

TEST_F(CASet, ChangesAndWarnings) {
  auto r = set({.Directory = "https://ca.example/dir"});  // the same one: no warning
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(warnings, "");
  // The upper-case scheme must be accepted and stored as typed. The blanks around the internal
  // directory must be trimmed, although a blank in Directory is refused.
  r = set({.Directory = "HTTPS://b.example/dir", .Fallback = "off", .HostnameCert = "off",
           .InternalDirectory = " https://t.example/dir "});
  ASSERT_TRUE(r) << r.error().Message();
  // The first call left the string empty, so this is the full output of the second call: one
  // warning for the directory and none for the other settings.
  EXPECT_EQ(warnings,
            "[kelvra] the primary directory now points at HTTPS://b.example/dir.\n"
            "         The account in /etc/kelvra/ssl/account belongs to whichever directory issued it; a URL that\n"
            "         is not Let's Encrypt needs that directory emptied first.\n");
  std::string node = nodeFile();
  EXPECT_NE(node.find("directory: HTTPS://b.example/dir"), std::string::npos) << node;
  EXPECT_NE(node.find("internal_directory: https://t.example/dir"), std::string::npos) << node;
  EXPECT_NE(node.find("fallback: \"off\""), std::string::npos) << node;
  const auto* view = r->Get<SSLCAView>();
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->Fallback);
  EXPECT_FALSE(view->HostnameCert);
  EXPECT_TRUE(view->Primary.Override);

  // Puts each changed setting back to its default, with "DEFAULT" in capitals to show that letter
  // case does not matter.
  r = set({.DefaultDirectory = true, .Fallback = "on", .HostnameCert = "on", .InternalDirectory = "DEFAULT"});
  ASSERT_TRUE(r) << r.error().Message();
  node = nodeFile();
  // Defaults are stored as empty fields, so once they are all cleared the whole acme section is
  // gone from the file.
  EXPECT_EQ(node.find("acme:"), std::string::npos) << node;
  // The view belongs to the result, and r has been assigned again since, so the pointer has to be
  // fetched anew.
  view = r->Get<SSLCAView>();
  EXPECT_EQ(view->Primary.Directory, std::string(kLetsEncryptDirectory));
  ASSERT_TRUE(view->Fallback);
  EXPECT_EQ(view->Fallback->ID, "zerossl");
  EXPECT_FALSE(view->HostnameResolves);  // localhost is 127.0.0.1, not this node's 192.0.2.1

  r = set({});  // nothing asked: saved unchanged, view returned
  ASSERT_TRUE(r);
  // node still holds the text from the call before, so this shows that loading and saving without
  // a change gives the same bytes.
  EXPECT_EQ(nodeFile(), node);
}

}  // namespace
}  // namespace kelvra::ssl
