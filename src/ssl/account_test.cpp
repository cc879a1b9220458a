#include "ssl/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ACMERegistration, ReadsBothFormsAndNothingElse) {
  testing::TempDir dir;
  std::string path = dir.path() + "/registration.json";
  struct Case {
    std::string content;
    bool found, older;
    std::string url;
  } cases[] = {
      {R"({"body":{"status":"valid","contact":["mailto:a@b.test"]},"uri":"https://ca.test/acct/1"})", true, true,
       "https://ca.test/acct/1"},
      {R"({"status":"valid","accountURL":"https://ca.test/acct/2"})", true, false, "https://ca.test/acct/2"},
      {R"({"body":{},"uri":""})", false, false, ""},
      {R"({"status":"valid"})", false, false, ""},
      {"not json", false, false, ""},
      {"[1,2]", false, false, ""},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path, c.content);
    auto [reg, older] = readACMERegistration(path);
    EXPECT_EQ(reg.has_value(), c.found) << c.content;
    EXPECT_EQ(older, c.older) << c.content;
    if (reg) { EXPECT_EQ(reg->URL, c.url); }
  }
  EXPECT_FALSE(readACMERegistration(dir.path() + "/missing.json").first);
}

TEST(ACMERegistration, WritesTheCurrentFormExactly) {
  testing::TempDir dir;
  std::string path = dir.path() + "/registration.json";
  acme::Account a{.Status = "valid", .Contact = {"mailto:ops@a.test"}, .TermsOfServiceAgreed = true,
                  .Orders = "https://ca.test/orders/1", .ExternalAccountBinding = R"({"protected":"x","payload":"y","signature":"z"})",
                  .URL = "https://ca.test/acct/1"};
  ASSERT_FALSE(writeACMERegistration(path, a));
  EXPECT_EQ(kelvra::testing::MustRead(path),
            R"({"status":"valid","contact":["mailto:ops@a.test"],"termsOfServiceAgreed":true,"orders":"https://ca.test/orders/1","externalAccountBinding":{"protected":"x","payload":"y","signature":"z"},"accountURL":"https://ca.test/acct/1"})");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_FALSE(writeACMERegistration(path, acme::Account{.URL = "https://ca.test/acct/2"}));
  EXPECT_EQ(kelvra::testing::MustRead(path), R"({"accountURL":"https://ca.test/acct/2"})");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"registration.json"});
  auto [reg, older] = readACMERegistration(path);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->URL, "https://ca.test/acct/2");
}

TEST(ACMEUser, KeyIsMadeOnceAndNeverOverwritten) {
  testing::TempDir tmp;
  std::string dir = tmp.path() + "/account/internal";
  std::string key = dir + "/key.pem", reg = dir + "/registration.json";
  auto first = loadOrCreateACMEUserIn("a@b.test", dir, key, reg);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(key), 0600u);
  std::string pem = kelvra::testing::MustRead(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_FALSE(first->first.Reg);
  EXPECT_FALSE(first->second);
  auto again = loadOrCreateACMEUserIn("a@b.test", dir, key, reg);
  ASSERT_TRUE(again);
  EXPECT_EQ(kelvra::testing::MustRead(key), pem);
  EXPECT_EQ(again->first.key.PublicDER(), first->first.key.PublicDER());

  // An older registration is converted, once.
  testing::WriteFile(reg, R"({"body":{"status":"valid"},"uri":"https://ca.test/acct/9"})");
  auto conv = loadOrCreateACMEUserIn("a@b.test", dir, key, reg);
  ASSERT_TRUE(conv);
  EXPECT_TRUE(conv->second);
  EXPECT_EQ(conv->first.Reg->URL, "https://ca.test/acct/9");
  EXPECT_EQ(kelvra::testing::MustRead(reg), R"({"status":"valid","accountURL":"https://ca.test/acct/9"})");
  EXPECT_FALSE(loadOrCreateACMEUserIn("a@b.test", dir, key, reg)->second);

  // A key that does not parse is an error, and stays as it is.
  testing::WriteFile(key, "garbage");
  auto bad = loadOrCreateACMEUserIn("a@b.test", dir, key, reg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(key + ": invalid ACME account key: ")) << bad.error().Message();
  EXPECT_EQ(kelvra::testing::MustRead(key), "garbage");

  // A key path that cannot be read is an error and is not replaced.
  fs::remove(key);
  fs::create_directory(key);
  auto unreadable = loadOrCreateACMEUserIn("a@b.test", dir, key, reg);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(fs::is_directory(key));
}

TEST(ACMEClientBuild, FallbackWithoutAddressWritesNothing) {
  testing::ScopedRoot root;
  state::NodeState node;
  opreg::Ctx ctx;
  acmeProfile zerossl = *fallbackProfile(node, false);
  zerossl.DirURL = "https://127.0.0.1:1/dir";  // never reached
  auto c = acmeClient(ctx, node, challengeKind::None, false, zerossl);
  ASSERT_FALSE(c);
  const auto* f = base::As<opreg::Failure>(c.error());
  ASSERT_NE(f, nullptr) << c.error().Message();
  EXPECT_EQ(f->Code, "acme_email_required");
  EXPECT_EQ(f->Field, "acme_email");
  EXPECT_EQ(f->Message,
            "ZeroSSL derives this node's account from its ACME address, and this node has none.\nSet one with "
            "`kelvctl node set --acme-email <address>`");
  EXPECT_FALSE(fs::exists(zerossl.AccountDir));

  // The policy comes first of all.
  node.ACME.Profile = "internal";
  auto p = acmeClient(ctx, node, challengeKind::None, false, internalProfile(node));
  ASSERT_FALSE(p);
  EXPECT_EQ(base::As<opreg::Failure>(p.error())->Code, "test_fleet_required");
}

}  // namespace
}  // namespace kelvra::ssl
