// The sealed store on a temporary directory: what a seal writes, the words
// for entries that do not open, the listing and the removal of what killed
// seals left behind.
#include "sys/sealed_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/codec.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::sys {
namespace {

namespace fs = std::filesystem;

SealedStore storeIn(const std::string& dir) {
  return SealedStore(SealKeyFile(dir + "/k.key", [] { return base::New("no key"); }),
                     {
                         .missing = [](std::string_view n) { return base::Errorf("missing %s", n); },
                         .corrupt = [](std::string_view n) { return base::Errorf("corrupt %s", n); },
                         .undecryptable = [](std::string_view n) { return base::Errorf("undecryptable %s", n); },
                     });
}

unsigned modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SealedStore, SealOpenAndTheWordsOfWhatDoesNotOpen) {
  testing::TempDir t;
  SealedStore s = storeIn(t.path());
  const std::string a = t.path() + "/entries/a.enc";
  EXPECT_EQ(s.Open(a, "a", "a").error().Message(), "missing a");
  ASSERT_TRUE(s.Seal(a, "a", "plain bytes"));
  EXPECT_EQ(modeOf(t.path() + "/entries"), 0700u);
  EXPECT_EQ(modeOf(a), 0600u);
  std::string text = testing::ReadFile(a);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("plain"), std::string::npos);
  EXPECT_EQ(*s.Open(a, "a", "a"), "plain bytes");
  // The additional data binds the bytes to their place.
  EXPECT_EQ(s.Open(a, "b", "a").error().Message(), "undecryptable a");
  testing::WriteFile(t.path() + "/entries/c.enc", base::Base64("short") + "\n");
  EXPECT_EQ(s.Open(t.path() + "/entries/c.enc", "c", "c").error().Message(), "corrupt c");
  // The entry is read before the key: a lost key is the owner's word for it.
  fs::remove(t.path() + "/k.key");
  EXPECT_EQ(s.Open(a, "a", "a").error().Message(), "no key");
  EXPECT_FALSE(fs::exists(t.path() + "/k.key"));
}

TEST(SealedStore, RemoveTakesWhatKilledSealsLeftAndNothingElse) {
  testing::TempDir t;
  SealedStore s = storeIn(t.path());
  const std::string dir = t.path() + "/m";
  ASSERT_TRUE(s.Seal(dir + "/credentials.enc", "m", "x"));
  // Temporaries of killed seals, and neighbours that only look alike.
  for (const char* n : {".credentials.enc.12345", ".credentials.enc.9"}) testing::WriteFile(dir + "/" + n, "sealed");
  const char* kept[] = {".credentials.enc.12a", ".credentials.enc.", "credentials.enc.1", ".other.enc.1", "run.json"};
  for (const char* n : kept) testing::WriteFile(dir + "/" + n, "keep");
  ASSERT_TRUE(s.Remove(dir + "/credentials.enc"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // Nothing there, or no directory at all: no error.
  EXPECT_TRUE(s.Remove(dir + "/credentials.enc"));
  EXPECT_TRUE(s.Remove(t.path() + "/none/credentials.enc"));
}

TEST(SealedStore, NamesListFilesWithTheEndingInByteOrder) {
  testing::TempDir t;
  EXPECT_TRUE(SealedNames(t.path() + "/none")->empty());
  for (const char* n : {"a.enc", "a-b.enc", "b.enc", ".enc", "notes.txt", "c.enc.1"})
    testing::WriteFile(t.path() + "/" + n, "x");
  fs::create_directory(t.path() + "/sub.enc");
  auto names = SealedNames(t.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "a-b", "b"}));
}

}  // namespace
}  // namespace kelvra::sys
