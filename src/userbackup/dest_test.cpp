/*
 * Checks the destination store against a scratch root and the text a destination derives from its
 * own fields. The store tests write through Put, then look at the result from outside: file modes,
 * raw bytes, and a decryption written here directly on OpenSSL, so a format change made alike in
 * sealing and opening still fails. Files are also copied, damaged or planted by hand to show what
 * Get, List, Has and Delete make of them. Each store test creates its ScopedRoot before it asks
 * for a path or a store. The last test touches no files.
 */
#include "userbackup/dest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

using testing::codeOf;

// Uses lstat, so a symlink reports its own mode and not its target's. A path that can't be
// examined yields 0, which fails the comparisons with 0600 and 0700.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The test's own opening of a sealed file with OpenSSL.
std::string openWithOpenSSL(const std::string& key, const std::string& aad, const std::string& file) {
  auto raw = base::Base64Decode(base::ascii::TrimSpace(kelvra::testing::ReadFile(file)));
  EXPECT_TRUE(raw);
  // 28 is the 12-byte nonce plus the 16-byte tag. The ciphertext between them is as long as the
  // plaintext, so a 100-byte file holds 72 bytes of JSON.
  if (!raw || raw->size() < 28) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t n = raw->size() - 28;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // GCM takes the additional data before the ciphertext, through an update without an output
  // buffer. The tag must be set before the final call, because only that call verifies it; until
  // then the decrypted bytes are unproven.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), b) &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 12, static_cast<int>(n)) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + n)) &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
  EVP_CIPHER_CTX_free(c);
  EXPECT_TRUE(ok) << file;
  return ok ? plain : "";
}

TEST(UserDestStore, FreshNodeFirstPutMakesTheKeyAndSeals) {
  kelvra::testing::ScopedRoot root;
  userDestStore ann = newUserDestStore("ann");
  const std::string keyFile = paths::Secrets() + "/userbackup.key";
  auto rows = ann.List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // auth and created_at are absent because they are empty and marked omitempty; allowed has no
  // such mark and would be printed even when false.
  EXPECT_EQ(base::ToJSON((*rows)[0]), R"({"name":"local","type":"local","location":"~/backups","allowed":true})");
  auto missing = ann.Get("offsite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "not_found/dest");
  EXPECT_EQ(missing.error().Message(),
            "account ann has no backup destination named \"offsite\" (kelvctl userbackup dest list)");
  // Both List and Get have run by now, so neither of them created the key.
  EXPECT_FALSE(std::filesystem::exists(keyFile)) << "a read never makes the key";

  UserDest d{.Name = "bk", .Type = "sftp", .Host = "h", .Port = 2222, .User = "u", .Path = "/srv/bk",
             .Password = "pw", .CreatedAt = "2024-05-01T03:30:12Z"};
  ASSERT_TRUE(ann.Put(d));
  const std::string key = kelvra::testing::ReadFile(keyFile);
  // 32 bytes make 44 base64 characters, and the newline makes 45.
  ASSERT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(paths::Secrets()), 0700u);
  EXPECT_EQ(modeOf(ann.dir()), 0700u);
  EXPECT_EQ(modeOf(paths::Etc() + "/accounts/ann"), 0700u);
  EXPECT_EQ(modeOf(ann.path("bk")), 0600u);
  auto raw = base::Base64Decode(base::ascii::TrimSpace(key));
  ASSERT_TRUE(raw);
  // Pins the stored format: fields come in the order of KV_RECORD, and empty ones such as region
  // or a false tls are left out. The additional data is spelled out here, not taken from aad().
  EXPECT_EQ(openWithOpenSSL(*raw, "ann/bk", ann.path("bk")),
            R"({"name":"bk","type":"sftp","host":"h","port":2222,"user":"u","path":"/srv/bk","password":"pw",)"
            R"("created_at":"2024-05-01T03:30:12Z"})");
  auto back = ann.Get("bk");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(base::ToJSON(*back), base::ToJSON(d));
  // A second write takes a fresh nonce.
  const std::string first = kelvra::testing::ReadFile(ann.path("bk"));
  ASSERT_TRUE(ann.Put(d));
  EXPECT_NE(kelvra::testing::ReadFile(ann.path("bk")), first);
  // The second Put must reuse the key; a new one would leave every destination sealed earlier
  // unreadable.
  EXPECT_EQ(kelvra::testing::ReadFile(keyFile), key);
}

TEST(UserDestStore, MovedOrCopiedFilesDoNotOpen) {
  kelvra::testing::ScopedRoot root;
  userDestStore ann = newUserDestStore("ann"), bob = newUserDestStore("bob");
  ASSERT_TRUE(ann.Put({.Name = "one", .Type = "gdrive", .Path = "/x", .RefreshToken = "t"}));
  // This write also creates bob's directory, which the copy into it below needs.
  ASSERT_TRUE(bob.Put({.Name = "other", .Type = "s3"}));
  // The bytes stay intact but were sealed for "ann/one". Opening them as "ann/two" or "bob/one"
  // supplies other additional data, so the tag check fails.
  std::filesystem::copy_file(ann.path("one"), ann.path("two"));
  std::filesystem::copy_file(ann.path("one"), bob.path("one"));
  for (auto [store, name] : {std::pair{&ann, "two"}, {&bob, "one"}}) {
    auto got = store->Get(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), std::string("destination \"") + name + "\" could not be decrypted (wrong or replaced " +
                                         paths::Secrets() + "/userbackup.key)");
  }
  // The name inside the file is not the one that counts.
  ASSERT_TRUE(ann.Put({.Name = "three", .Type = "local"}));
  auto three = ann.Get("three");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Name, "three");

  // Unreadable files are listed after local, in name order with the others.
  kelvra::testing::WriteFile(ann.path("aaa"), "not base64 !!\n");
  // A directory gets no row, although its name ends in .enc.
  std::filesystem::create_directory(ann.dir() + "/dir.enc");
  auto rows = ann.List();
  ASSERT_TRUE(rows);
  std::vector<std::string> listed;
  for (const UserDestInfo& r : *rows) listed.push_back(r.Name + ":" + r.Type + (r.Allowed ? "+" : "-"));
  EXPECT_EQ(listed, (std::vector<std::string>{"local:local+", "aaa:unreadable-", "one:gdrive+", "three:local+",
                                              "two:unreadable-"}));
  // Text that isn't base64 fails before any decryption, hence a message other than the one for a
  // wrong key.
  auto corrupt = ann.Get("aaa");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Message(), "destination \"aaa\" is corrupt");
}

TEST(UserDestStore, KeyFileMustHold32Bytes) {
  kelvra::testing::ScopedRoot root;
  userDestStore ann = newUserDestStore("ann");
  const std::string keyFile = paths::Secrets() + "/userbackup.key";
  ASSERT_TRUE(ann.Put({.Name = "x", .Type = "s3"}));
  // 31 and 33 bytes sit on either side of the only accepted length.
  for (const std::string& bad : {base::Base64(std::string(31, 'k')) + "\n", base::Base64(std::string(33, 'k')) + "\n",
                                 std::string("not base64 at all\n")}) {
    kelvra::testing::WriteFile(keyFile, bad);
    // create makes a key that is missing; it doesn't replace a bad one, so both values give the
    // same error.
    for (bool create : {false, true}) {
      auto k = ann.key(create);
      ASSERT_FALSE(k) << bad;
      EXPECT_EQ(k.error().Message(), keyFile + " is not a valid key (32 bytes, base64)");
    }
    EXPECT_FALSE(ann.Put({.Name = "y", .Type = "s3"}));
  }
  // Blank space around the base64 is tolerated.
  kelvra::testing::WriteFile(keyFile, "  \n" + base::Base64(std::string(32, 'k')) + "\n\n");
  EXPECT_TRUE(ann.key(false));
  std::filesystem::remove(keyFile);
  // x.enc is still there, so the error comes from the absent key and not from an absent
  // destination.
  auto gone = ann.Get("x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "no backup destinations on this node yet (" + keyFile + " is missing)");
}

TEST(UserDestStore, NamesOutsideThePatternNameNothing) {
  kelvra::testing::ScopedRoot root;
  userDestStore ann = newUserDestStore("ann");
  // One leading character plus up to 30 more: 31 letters pass here, and 32 are refused below.
  for (const std::string& good : {std::string(31, 'a'), std::string("a"), std::string("7"), std::string("my-ftp.2"),
                                  std::string("x_y")}) {
    EXPECT_TRUE(ann.Put({.Name = good, .Type = "s3"})) << good;
    EXPECT_TRUE(ann.Has(good)) << good;
  }
  // With this file in place, the refusals of ".hidden" below come from the pattern, not from a
  // file that isn't there.
  kelvra::testing::WriteFile(ann.dir() + "/.hidden.enc", "x");
  for (const std::string& bad : {std::string(32, 'a'), std::string("-a"), std::string(".hidden"), std::string("Ab"),
                                 std::string("a/b"), std::string(""), std::string("../ann")}) {
    auto put = ann.Put({.Name = bad, .Type = "s3"});
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(codeOf(put.error()), "invalid_parameter/name");
    EXPECT_EQ(put.error().Message(), "invalid destination name \"" + bad + "\" (a-z0-9.-_, max 31)");
    EXPECT_FALSE(ann.Has(bad)) << bad;
    auto got = ann.Get(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(codeOf(got.error()), "not_found/dest");
    EXPECT_TRUE(ann.Delete(bad)) << bad;
  }
  // Delete reported success for ".hidden" yet left the file alone.
  EXPECT_TRUE(std::filesystem::exists(ann.dir() + "/.hidden.enc"));
  EXPECT_TRUE(ann.Has("local"));
  EXPECT_TRUE(ann.Delete("a"));
  EXPECT_FALSE(ann.Has("a"));
  EXPECT_TRUE(ann.Delete("a"));
}

TEST(UserDest, LocationRemotePathAndAuth) {
  struct Case {
    UserDest d;
    std::string location, remote, auth;
  } cases[] = {
      {{.Type = "sftp", .Host = "h", .Port = 2222, .User = "u", .Path = "/srv/bk", .Password = "p", .PrivateKey = "k"},
       "sftp://u@h:2222/srv/bk", "/srv/bk", "ssh key"},
      {{.Type = "ftp", .Host = "h", .User = "u", .Path = "//srv/", .Password = "p"}, "ftp://u@h//srv/", "//srv", "password"},
      {{.Type = "s3", .Path = "/d/", .Endpoint = "e/", .Bucket = "b/", .SecretKey = "s"}, "s3://e/b/d", "b/d",
       "access key"},
      {{.Type = "s3", .Path = "/x/y/", .Endpoint = "https://e", .Bucket = "b"}, "s3://https://e/b/x/y", "b/x/y", ""},
      {{.Type = "s3", .Bucket = "b"}, "s3:///b", "b", ""},
      {{.Type = "gdrive", .Path = "/backups", .SecretKey = "s", .RefreshToken = "t"}, "gdrive:/backups", "/backups",
       "oauth refresh token"},
      {{.Type = "dropbox", .Path = "/"}, "dropbox:/", "", ""},
      {localDest(), "~/backups", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.Location(), c.location) << c.d.Type;
    EXPECT_EQ(c.d.remotePath(), c.remote) << c.d.Type;
    EXPECT_EQ(c.d.authKind(), c.auth) << c.d.Type;
  }
}

}  // namespace
}  // namespace kelvra::userbackup
