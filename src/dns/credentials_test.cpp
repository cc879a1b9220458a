// The two sealed stores on a temporary secrets directory.
#include "dns/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/codec.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::TempDir;
using kelvra::testing::WriteFile;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SealedStore, FirstPutMakesKeyAndDirectoriesWithTheirModes) {
  // Long enough that the sealed text never holds it by chance.
  const std::string kToken = "token-in-the-clear-0123456789";
  TempDir t;
  std::string dir = t.path() + "/etc/kelvra/secrets";
  Store s(dir);
  // A fresh node reports the missing credential by name, not the missing key.
  auto missing = s.Get("cf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "no DNS provider credential named \"cf\" (kelvctl dns credential set cf --token-stdin)");

  ASSERT_TRUE(s.Put("cf", "cloudflare", kToken, "acct", "", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/dns-provider.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/dns-providers"), 0700u);
  EXPECT_EQ(modeOf(dir + "/dns-providers/cf.enc"), 0600u);
  std::string key = ReadFile(dir + "/dns-provider.key");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(base::Base64Decode(key.substr(0, key.size() - 1))->size(), 32u);
  std::string entry = ReadFile(dir + "/dns-providers/cf.enc");
  EXPECT_EQ(entry.back(), '\n');
  EXPECT_EQ(entry.find(kToken), std::string::npos);

  auto got = s.Get("cf");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Provider, "cloudflare");
  EXPECT_EQ(got->Token, kToken);
  EXPECT_EQ(got->AccountID, "acct");
  EXPECT_EQ(got->CreatedAt, "2026-01-01T00:00:00Z");

  // Two seals of the same record differ (fresh nonce); the key is kept.
  ASSERT_TRUE(s.Put("cf", "cloudflare", kToken, "acct", "", "2026-01-01T00:00:00Z"));
  EXPECT_NE(ReadFile(dir + "/dns-providers/cf.enc"), entry);
  EXPECT_EQ(ReadFile(dir + "/dns-provider.key"), key);
}

TEST(SealedStore, KeyFileShapes) {
  struct {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"31 bytes", base::Base64(std::string(31, 'k')), false},
      {"33 bytes", base::Base64(std::string(33, 'k')), false},
      {"not base64", "%%%%", false},
      {"blanks and line feeds around", "\n  " + base::Base64(std::string(32, 'k')) + " \n\n", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    WriteFile(t.path() + "/dns-tsig.key", c.content);
    TSIGStore s(t.path());
    auto r = s.Put("k1", "hmac-sha256", base::Base64("material"), "", "");
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), t.path() + "/dns-tsig.key is not a valid key (32 bytes, base64)") << c.name;
    } else {
      auto g = s.Get("k1");
      ASSERT_TRUE(g) << c.name;
      EXPECT_EQ(g->Secret, base::Base64("material"));
    }
  }
}

TEST(SealedStore, EntriesThatDoNotOpen) {
  TempDir t;
  TSIGStore s(t.path());
  ASSERT_TRUE(s.Put("a", "hmac-sha256", base::Base64("aaaa"), "", "ns2.example.net"));
  std::string dir = t.path() + "/dns-tsig/";
  // Moved to another name: the name is sealed in.
  std::filesystem::copy_file(dir + "a.enc", dir + "b.enc");
  auto moved = s.Get("b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(),
            "TSIG key \"b\" could not be decrypted (wrong or replaced " + t.path() + "/dns-tsig.key)");
  WriteFile(dir + "c.enc", "not base64 at all!\n");
  WriteFile(dir + "d.enc", base::Base64("short") + "\n");
  EXPECT_EQ(s.Get("c").error().Message(), "TSIG key \"c\" is corrupt");
  EXPECT_EQ(s.Get("d").error().Message(), "TSIG key \"d\" is corrupt");
  // Not entries: a directory with the ending, a file without it.
  std::filesystem::create_directory(dir + "sub.enc");
  WriteFile(dir + "notes.txt", "x");

  auto list = s.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[0].Algorithm, "hmac-sha256");
  EXPECT_EQ((*list)[0].Fingerprint, TSIGFingerprint(base::Base64("aaaa")));
  EXPECT_EQ((*list)[0].Peer, "ns2.example.net");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*list)[i].Algorithm, "unreadable");
    EXPECT_EQ((*list)[i].Fingerprint, "");
  }

  // A lost key: nothing deleted, the entry no longer opens, List still lists.
  std::filesystem::remove(t.path() + "/dns-tsig.key");
  EXPECT_EQ(s.Get("a").error().Message(), "no TSIG keys on this node yet (" + t.path() + "/dns-tsig.key is missing)");
  EXPECT_EQ(s.List()->size(), 4u);
  // A new key: old entries stay undecryptable, new ones seal under it.
  ASSERT_TRUE(s.Put("e", "hmac-sha256", base::Base64("eeee"), "", ""));
  EXPECT_TRUE(s.Get("e"));
  EXPECT_TRUE(s.Get("a").error().Message().find("could not be decrypted") != std::string::npos);
}

TEST(SealedStore, PutRefusals) {
  TempDir t;
  Store c(t.path());
  TSIGStore k(t.path());
  for (std::string bad : std::vector<std::string>{"Upper", ".lead", "_lead", "-lead", std::string(64, 'a'), "a/b", ""}) {
    auto r = c.Put(bad, "cloudflare", "tok", "", "", "");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid credential name \"" + bad + "\" (a-z0-9.-_, max 63)");
    EXPECT_FALSE(k.Put(bad, "hmac-sha256", "YQ==", "", ""));
  }
  EXPECT_TRUE(c.Put(std::string(63, 'a'), "cloudflare", "tok", "", "", ""));
  EXPECT_EQ(c.Put("cf", "cloudflare", " \t ", "", "", "").error().Message(), "empty token");
  EXPECT_EQ(k.Put("k", "hmac-md5", "YQ==", "", "").error().Message(),
            "unsupported TSIG algorithm \"hmac-md5\" (one of: hmac-sha256, hmac-sha384, hmac-sha512, hmac-sha1, "
            "hmac-sha224)");
  EXPECT_TRUE(k.Put("k", "HMAC-SHA512", "YQ==", "", ""));
  EXPECT_EQ(k.Put("k", "hmac-sha256", "  ", "", "").error().Message(), "empty TSIG secret");
  auto notB64 = k.Put("k", "hmac-sha256", "s3cr3t!material", "", "");
  ASSERT_FALSE(notB64);
  EXPECT_EQ(notB64.error().Message(), "a TSIG secret is base64; \"…\" is not");
  EXPECT_EQ(k.Get("k")->Algorithm, "HMAC-SHA512");  // the refused Put left the entry as it was
  EXPECT_TRUE(c.Delete("never-stored"));
  EXPECT_FALSE(c.Has("never-stored"));
  EXPECT_TRUE(c.Delete("cf"));
}

TEST(SealedStore, KeyWriteKilledHalfWayLeavesTheStoreUsable) {
  TempDir t;
  // What a writer killed before linking leaves behind: a short temporary.
  WriteFile(t.path() + "/.dns-provider.key.4242.4242", "c2hvcnQ");
  Store s(t.path());
  ASSERT_TRUE(s.Put("cf", "cloudflare", "tok", "", "", ""));
  EXPECT_EQ(s.Get("cf")->Token, "tok");
  // An empty key file (a writer of old that died before writing) is replaced.
  TempDir u;
  WriteFile(u.path() + "/dns-provider.key", "");
  Store s2(u.path());
  ASSERT_TRUE(s2.Put("cf", "cloudflare", "tok", "", "", ""));
  EXPECT_EQ(s2.Get("cf")->Token, "tok");
}

TEST(SealedStore, TSIGMaterial) {
  struct {
    const char* algorithm;
    size_t bytes;
  } cases[] = {{"hmac-sha1", 20}, {"hmac-sha224", 20}, {"hmac-sha256", 32}, {"HMAC-SHA384", 48},
               {"hmac-sha512", 64}, {"whatever", 32}};
  for (const auto& c : cases) {
    auto s = GenerateTSIGSecret(c.algorithm);
    ASSERT_TRUE(s);
    EXPECT_EQ(base::Base64Decode(*s)->size(), c.bytes) << c.algorithm;
  }
  EXPECT_EQ(GenerateTSIGSecret("hmac-sha512")->size(), 88u);
  EXPECT_NE(*GenerateTSIGSecret("hmac-sha256"), *GenerateTSIGSecret("hmac-sha256"));
  // SHA-256 of the base64 text itself, not of the bytes it stands for.
  EXPECT_EQ(TSIGFingerprint("YQ=="), "ff6c0e5a7b16bb61");
}

}  // namespace
}  // namespace kelvra::dns
