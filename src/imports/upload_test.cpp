/*
 * Stages uploads through the real code and checks what lands on disk and what the reader gives
 * back. The Staging fixture stages from a string and reads back through openMigrationUpload, while
 * editBlob changes the sealed bytes in between to provoke each refusal. Offsets in these tests are
 * worked out by hand from the blob layout, so a change to the header, the length field or the tag
 * size has to be carried into them. The remaining tests cover the key file, failing bodies, name
 * cleaning, id checks, listing and removal.
 */
#include "imports/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "ca/openssl.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {
namespace {

constexpr size_t MiB = 1 << 20;

// The size passes through an int, so n has to stay below 2 GiB.
std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Calls OpenSSL directly, so the digest in an upload's record is compared with one computed apart
// from staging.
std::string sha256(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return ca::HexLower(std::string_view(reinterpret_cast<const char*>(d), n));
}

// A body handed out in pieces of at most `piece` bytes.
UploadBody bodyOf(const std::string& data, size_t piece = 100000) {
  // The body keeps a reference to `data`, not a copy, so the string has to outlive it. With the
  // default piece, filling one 1 MiB chunk takes at least 11 reads, which makes staging gather
  // short reads.
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, piece](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

using kelvra::testing::failureOf;

// Everything the reader hands out, and the error that stopped it.
std::string readAll(foreign::ByteReader& r, base::Error* err) {
  // The buffer is smaller than a chunk, so one full chunk needs at least four reads. On an error
  // the bytes collected so far are still returned. `err` is left untouched at a normal end, so a
  // caller that reuses it has to clear it first.
  std::string out;
  std::vector<char> buf(300000);
  for (;;) {
    auto got = r.Read(buf.data(), buf.size());
    if (!got) {
      *err = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

std::string blobPath(const std::string& id) { return MigrationUploadDir(id) + "/blob"; }

// GoogleTest builds a new fixture for each test, so each starts with its own root, and no key or
// upload is meant to carry over.
class Staging : public ::testing::Test {
 protected:
  testing::ScopedRoot root;

  // Uses EXPECT because ASSERT macros need a function returning void. After a failed staging the
  // test goes on with an empty record, so later checks may fail as a consequence.
  MigrationUpload stage(const std::string& data, std::string_view name = "site.tar") {
    auto m = StageMigrationUpload(name, "panel", bodyOf(data));
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? *m : MigrationUpload{};
  }
  // The plain bytes read back, and the error that ended the read.
  std::string readBack(const std::string& id, base::Error* err) {
    auto r = openMigrationUpload(id);
    if (!r) {
      *err = r.error();
      return "";
    }
    std::string out = readAll(**r, err);
    // The blob is closed after a failed read too, and closing has to succeed in both cases; a
    // false error value means no error.
    EXPECT_FALSE((*r)->Close());
    return out;
  }
};

TEST_F(Staging, SizesRoundTripWithTheirChunkLayout) {
  struct Case {
    const char* what;
    size_t size;
    size_t blob;  // the sealed file's length
  };
  // The header takes 24 bytes, 16 of magic and 8 of nonce prefix, and each chunk adds 20 for its
  // length and tag. An empty upload still has its final chunk: 24 + 20 = 44. Exactly 1 MiB gives a
  // full chunk of 1048596 bytes and an empty one of 20, so 1048640 in all.
  const Case cases[] = {
      {"empty", 0, 44},
      {"one byte", 1, 45},
      {"exactly 1 MiB: a full chunk and an empty final one", MiB, 24 + (4 + MiB + 16) + 20},
      {"1 MiB and one byte", MiB + 1, 24 + (4 + MiB + 16) + 21},
      {"5 MiB of random bytes and a tail", 5 * MiB + 12345, 24 + 5 * (4 + MiB + 16) + 4 + 12345 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = randomBytes(c.size);
    MigrationUpload m = stage(data);
    EXPECT_EQ(m.Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(m.SHA256, sha256(data));
    EXPECT_TRUE(m.Encrypted);
    EXPECT_EQ(m.Actor, "panel");
    struct stat st{};
    ASSERT_EQ(::stat(blobPath(m.ID).c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.blob);
    // Nobody but the owner may read the blob; the directory below needs the execute bit as well,
    // hence 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(MigrationUploadDir(m.ID).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    base::Error err;
    EXPECT_EQ(readBack(m.ID, &err), data);
    EXPECT_FALSE(err) << err.Message();

    // The record read from disk has to match the one staging returned, field by field through
    // JSON.
    auto loaded = LoadMigrationUpload(m.ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(base::ToJSON(*loaded), base::ToJSON(m));
  }
  // The empty upload's digest is that of nothing.
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Staging, TheRecordAndTheKeyFile) {
  // Covers both the trimming of spaces and the cut to the last path element, so no part of the
  // given path survives.
  MigrationUpload m = stage("hello", "  ../../etc/passwd ");
  EXPECT_EQ(m.Name, "passwd");
  const std::string meta = testing::ReadFile(MigrationUploadDir(m.ID) + "/meta.json");
  EXPECT_EQ(meta, base::ToJSON(m, {.indent = 2}) + "\n");
  EXPECT_NE(meta.find("\"encrypted\": true"), std::string::npos);
  // A leftover temporary file would mean the record was not moved into its final place.
  EXPECT_FALSE(std::filesystem::exists(MigrationUploadDir(m.ID) + "/meta.json.tmp"));

  const std::string keyText = testing::ReadFile(migrationUploadKeyPath());
  ASSERT_EQ(keyText.back(), '\n');
  // The file holds base64 text and a newline; the newline is dropped here before decoding to the
  // 32 raw bytes.
  auto raw = base::Base64Decode(keyText.substr(0, keyText.size() - 1));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat(migrationUploadKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second staging keeps the key.
  stage("again");
  EXPECT_EQ(testing::ReadFile(migrationUploadKeyPath()), keyText);
}

TEST_F(Staging, FirstStagingsAtOnceShareOneKey) {
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. A failed call leaves its element empty, which the size check below catches.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&keys, i] {
      auto k = migrationUploadKey(true);
      if (k) keys[i] = *k;
    });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k, keys[0]);
  }
  // The threads got raw bytes while the file holds base64, so the file is decoded first. This also
  // shows that the key they share is the one that was kept.
  EXPECT_EQ(*base::Base64Decode(std::string(textfmt::TrimSpace(testing::ReadFile(migrationUploadKeyPath())))), keys[0]);
}

// Rewrites a staged blob with `edit`.
void editBlob(const std::string& id, const std::function<void(std::string&)>& edit) {
  // Works on the sealed bytes as a whole string, so an edit may change the length as well as the
  // content.
  std::string b = testing::ReadFile(blobPath(id));
  edit(b);
  testing::WriteFile(blobPath(id), b);
}

TEST_F(Staging, TamperedBlobsAreRefused) {
  // Three chunks: two full ones and a final one of 1000 bytes.
  const std::string data = randomBytes(2 * MiB + 1000);
  // Chunk i starts at 24 + i * chunk: chunk 1 at 24 + chunk, and the final one at 24 + 2 * chunk.
  const size_t chunk = 4 + MiB + 16;  // one full chunk on disk
  struct Case {
    const char* what;
    std::function<void(std::string& blob)> edit;
    std::string want;  // the failure's message
    bool chunkZero;    // fails at the first chunk: nothing is read
  };
  // Stands in for the upload id, which is known only after each case has staged its data.
  const std::string n = "%ID%";
  // A truncation message counts the chunks that opened in full, so a cut between chunks and a cut
  // 100 bytes into chunk 1 both say 1. With the final chunk gone both full chunks open, yet the
  // upload is still refused: a file ending on a chunk boundary is not a complete one.
  const Case cases[] = {
      {"cut after chunk 0", [&](std::string& b) { b.resize(24 + chunk); },
       "staged backup %ID% is truncated after 1 chunk(s)", false},
      {"cut inside chunk 1", [&](std::string& b) { b.resize(24 + chunk + 100); },
       "staged backup %ID% is truncated after 1 chunk(s)", false},
      {"final chunk gone", [&](std::string& b) { b.resize(24 + 2 * chunk); },
       "staged backup %ID% is truncated after 2 chunk(s)", false},
      {"chunks 0 and 1 swapped",
       [&](std::string& b) {
         // Saved first because the next line overwrites it. Both chunks have the same length, so
         // every offset stays right, and what fails is the index bound into each chunk.
         std::string c0 = b.substr(24, chunk);
         b.replace(24, chunk, b.substr(24 + chunk, chunk));
         b.replace(24 + chunk, chunk, c0);
       },
       "staged backup %ID% does not decrypt with this node's key", true},
      {"final chunk replaced by chunk 1",
       [&](std::string& b) { b = b.substr(0, 24 + 2 * chunk) + b.substr(24 + chunk, chunk); },
       "staged backup %ID% does not decrypt with this node's key", false},
      {"a byte of the tag flipped", [&](std::string& b) { b[24 + chunk - 1] ^= 1; },
       "staged backup %ID% does not decrypt with this node's key", true},
      {"a byte of the ciphertext flipped", [&](std::string& b) { b[24 + 4 + 5000] ^= 0x80; },
       "staged backup %ID% does not decrypt with this node's key", true},
      {"a length of 1 MiB plus 17",
       [&](std::string& b) {
         // Big-endian 00 10 00 11 is 1048593, one more than the largest sealed chunk of 1048576 +
         // 16. The length is refused before any decryption, as the message shows.
         b[24] = 0;
         b[25] = 0x10;
         b[26] = 0;
         b[27] = 0x11;
       },
       "staged backup %ID% declares an impossible chunk", true},
      {"wrong magic", [&](std::string& b) { b[3] = 'x'; }, "staged backup %ID% is not in this node's staging format",
       true},
      {"ten bytes", [&](std::string& b) { b.resize(10); }, "staged backup %ID% is truncated: unexpected EOF", true},
      {"empty", [&](std::string& b) { b.clear(); }, "staged backup %ID% is truncated: EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Staged anew for each case, since the edit damages the blob for good.
    MigrationUpload m = stage(data);
    editBlob(m.ID, c.edit);
    base::Error err;
    std::string got = readBack(m.ID, &err);
    ASSERT_TRUE(err);
    std::string want = c.want;
    // Every expected message has to contain the marker; without it find returns npos and replace
    // throws.
    want.replace(want.find(n), n.size(), m.ID);
    EXPECT_EQ(err.Message(), want);
    const auto* f = failureOf(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "invalid_archive");
    EXPECT_EQ(f->Field, "upload");
    // What was handed out is the start of the real data, never a changed byte.
    EXPECT_EQ(got, data.substr(0, got.size()));
    // In the other cases earlier chunks may already have been handed out before the error. A
    // consumer therefore cannot treat the data as complete until Read has returned 0.
    if (c.chunkZero) { EXPECT_EQ(got, ""); }
  }
}

TEST_F(Staging, ABlobTakenToAnotherUploadOrNodeDoesNotOpen) {
  const std::string data = randomBytes(3000);
  MigrationUpload m = stage(data);
  // Renamed to another valid id: the id is bound into every chunk.
  const std::string other = "u-1-deadbeef";
  std::filesystem::rename(MigrationUploadDir(m.ID), MigrationUploadDir(other));
  base::Error err;
  EXPECT_EQ(readBack(other, &err), "");
  EXPECT_EQ(err.Message(), "staged backup u-1-deadbeef does not decrypt with this node's key");

  // Another node's key.
  MigrationUpload m2 = stage(data);
  // A well-formed key of the right length, so it passes the key file's own check and the refusal
  // comes from opening the first chunk.
  testing::WriteFile(migrationUploadKeyPath(), base::Base64(randomBytes(32)) + "\n");
  err = nullptr;
  EXPECT_EQ(readBack(m2.ID, &err), "");
  EXPECT_EQ(err.Message(), "staged backup " + m2.ID + " does not decrypt with this node's key");
}

TEST_F(Staging, MissingAndDamagedKeysAndBlobs) {
  base::Error err;
  // Nothing has been staged, so there is no key file, and that is reported before the blob is
  // looked for. The failure names no field because the id is not at fault. Once a key exists, the
  // same id below gets its own message on "upload".
  readBack("u-1-00000000", &err);
  EXPECT_EQ(err.Message(), "no backup has been staged on this node yet (" + migrationUploadKeyPath() + " is missing)");
  ASSERT_NE(failureOf(err), nullptr);
  EXPECT_EQ(failureOf(err)->Code, "not_found");
  EXPECT_EQ(failureOf(err)->Field, "");

  MigrationUpload m = stage("x");
  err = nullptr;
  readBack("u-1-00000000", &err);
  EXPECT_EQ(err.Message(), "no staged backup u-1-00000000 on this node");
  EXPECT_EQ(failureOf(err)->Field, "upload");

  // Eight base64 characters carry at most six bytes, so the key is refused for its length before
  // the blob is read.
  testing::WriteFile(migrationUploadKeyPath(), "c2hvcnQ=\n");
  err = nullptr;
  readBack(m.ID, &err);
  EXPECT_EQ(err.Message(), migrationUploadKeyPath() + " is not a valid key (32 bytes, base64)");
}

TEST_F(Staging, ABodyThatFailsLeavesNothing) {
  auto calls = std::make_shared<int>(0);
  // Thirty reads succeed with up to 65536 bytes each. Sixteen full ones make 1 MiB, so the body
  // can break after a whole chunk has been gathered, not just at the start.
  UploadBody broken = [calls](char* buf, size_t n) -> base::Result<size_t> {
    if (++*calls > 30) return base::Fail(base::New("connection reset"));
    std::memset(buf, 'a', std::min<size_t>(n, 65536));
    return std::min<size_t>(n, 65536);
  };
  auto m = StageMigrationUpload("b.tar", "panel", broken);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "reading the upload: connection reset");
  // The uploads directory itself stays and can be listed; it is the failed upload's own directory
  // that has to be gone.
  auto left = base::ReadDir(MigrationUploadsDir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(Staging, StagedBackupsReadPlainOrDecompressed) {
  // Plain data passes unchanged.
  const std::string data = randomBytes(MiB + 77);
  MigrationUpload m = stage(data);
  auto s = OpenStagedBackup(m.ID, m.Name);
  ASSERT_TRUE(s) << s.error().Message();
  base::Error err;
  EXPECT_EQ(readAll(**s, &err), data);
  EXPECT_FALSE(err);
  EXPECT_FALSE((*s)->Close());

  // A refused first chunk shows when the stream is opened.
  editBlob(m.ID, [](std::string& b) { b[40] ^= 1; });
  // Opening has to look at the first bytes to choose a decompressor, so the first chunk is checked
  // here already. Byte 40 is 12 bytes into its ciphertext, after the 24-byte header and the 4-byte
  // length. The given name leads the message.
  auto bad = OpenStagedBackup(m.ID, "site.tar");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "site.tar could not be read: staged backup " + m.ID + " does not decrypt with this node's key");
}

TEST(UploadNames, AreCleaned) {
  struct Case {
    std::string in, want;
  };
  // Each refused character gives its own "_", so neighbours are not merged: ")`" becomes two. The
  // limit applies to the cleaned name: 127 letters and two accented ones give 127 and a single
  // "_". The literal "a\xff" "b" is split because a hex escape would otherwise take the b as
  // another digit.
  const Case cases[] = {
      {"  ../../etc/passwd ", "passwd"},
      {"", "backup.tar"},
      {"   ", "backup.tar"},
      {".", "backup.tar"},
      {"..", "backup.tar"},
      {"/", "backup.tar"},
      {"a/b/", "b"},
      {"Backup (1).tar.gz", "Backup__1_.tar.gz"},
      {"user.admin.bob.tar.zst", "user.admin.bob.tar.zst"},
      {"säkerhet.tar", "s_kerhet.tar"},  // one character, two bytes: one "_"
      {"a\xff" "b", "a_b"},
      {"a;rm -rf $(x)`y`", "a_rm_-rf___x__y_"},
      {std::string(300, 'q'), std::string(128, 'q')},
      {std::string(127, 'q') + "éé", std::string(127, 'q') + "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadName(c.in), c.want) << c.in;
}

TEST(UploadIDs, AreChecked) {
  struct Case {
    std::string id, err;
  };
  // Just the prefix and the separators matter, so "u-" alone passes and no digits are demanded.
  // The last message shows the backslash doubled because the id is quoted with escapes.
  const Case cases[] = {
      {"u-", ""},
      {"u-x", ""},
      {"u-1700000000-0a1b2c3d", ""},
      {"", "upload id must not be empty"},
      {"x-1", "\"x-1\" is not an upload id"},
      {"u-a/b", "\"u-a/b\" is not a valid upload id"},
      {"u-a\\b", "\"u-a\\\\b\" is not a valid upload id"},
  };
  for (const Case& c : cases) {
    auto ok = ValidUploadID(c.id);
    EXPECT_EQ(ok ? "" : ok.error().Message(), c.err) << c.id;
  }
  auto id = NewUploadID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(ValidUploadID(*id));
  // The length is 2 + 10 + 1 + 8 = 21, which holds while Unix seconds have ten digits.
  EXPECT_EQ(id->size(), std::string("u-1700000000-0a1b2c3d").size());
}

TEST_F(Staging, ListingAndRemoval) {
  auto none = ListMigrationUploadIDs();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  MigrationUpload a = stage("a");
  // Three entries that are not complete uploads: "tmp" lacks the prefix, "u-9" is a directory
  // without a record, and "u-99" is a plain file.
  ASSERT_EQ(::mkdir((MigrationUploadsDir() + "/tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((MigrationUploadsDir() + "/u-9").c_str(), 0700), 0);
  testing::WriteFile(MigrationUploadsDir() + "/u-99", "a file named like an id");
  auto ids = ListMigrationUploadIDs();
  ASSERT_TRUE(ids);
  // The order is by bytes, not by number: "u-9" comes before an id starting "u-1" although 9 is
  // the smaller number. It is listed despite having no record, so callers have to expect that
  // loading a listed id can fail.
  EXPECT_EQ(*ids, (std::vector<std::string>{"u-9", a.ID}));
  // The incomplete one has no record.
  auto incomplete = LoadMigrationUpload("u-9");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "no staged backup u-9 on this node");

  ASSERT_TRUE(RemoveMigrationUpload(a.ID));
  EXPECT_FALSE(std::filesystem::exists(MigrationUploadDir(a.ID)));
  auto again = RemoveMigrationUpload(a.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(failureOf(again.error())->Code, "not_found");
  // The prefix check comes before the one for separators, so the message is "is not an upload id"
  // although the id also contains a slash.
  auto bad = RemoveMigrationUpload("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(failureOf(bad.error())->Code, "invalid_parameter");
  EXPECT_EQ(bad.error().Message(), "\"../x\" is not an upload id");
}

}  // namespace
}  // namespace kelvra::imports
