/*
 * Drives the opening of foreign backups end to end, over compressed, plain, damaged and missing
 * input. Bytes go to a temporary directory or are handed over from memory, the stream is opened,
 * drained raw or as tar member names, and closed. A fault can surface at opening, while reading or
 * at Close, and the tests pin down which. Two tests swap PATH for the whole process around the
 * opening, so they rely on zstd being looked up at that moment.
 */
#include "foreign/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "base/error.hpp"
#include "foreign/fixture_testing.hpp"
#include "foreign/tar.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

using testing::compress;
using testing::StringReader;
using testing::file;
using testing::tarOf;

// Bytes read before a fault are still returned, so without `err` a failed read looks like a short
// stream.
std::string readAll(BackupStream& s, base::Error* err = nullptr) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto got = s.Read(buf, sizeof buf);
    if (!got) {
      if (err) *err = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// The member names of a tar stream, or the error that ended the walk.
std::vector<std::string> names(BackupStream& s, base::Error* err) {
  // On a clean end `err` is left untouched, so callers pass in an empty one. Names found before a
  // fault are returned beside it.
  std::vector<std::string> out;
  auto tar = TarReader::open(s);
  if (!tar) {
    *err = tar.error();
    return out;
  }
  TarHeader h;
  for (;;) {
    auto more = (*tar)->Next(h);
    if (!more) {
      *err = more.error();
      return out;
    }
    if (!*more) return out;
    out.push_back(h.name);
  }
}

using kelvra::testing::failureOf;

class Opener : public ::testing::Test {
 protected:
  // The full path is returned so the call can sit inside openBackupStream. Failure messages are
  // expected to begin with `name` alone, not with the directory.
  std::string put(const std::string& name, const std::string& data) {
    const std::string p = dir_.path() + "/" + name;
    kelvra::testing::WriteFile(p, data);
    return p;
  }
  kelvra::testing::TempDir dir_;
};

TEST_F(Opener, RealCompressorsGiveTheSameMembers) {
  // The 200000-byte body is larger than the 65536 bytes of kStreamBuffer, so one buffer fill
  // cannot hold the plain tar. The gzip cut at 1000 is no multiple of 512, so it falls inside a
  // tar block.
  const std::string tar = tarOf({file("a.txt", "alpha"), file("dir/b.txt", std::string(200000, 'b'))});
  // Two gzip members one after the other read as one stream.
  const std::string gz = compress(tar.substr(0, 1000), "gzip") + compress(tar.substr(1000), "gzip");
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"plain.tar", tar}, {"b.tar.gz", gz}, {"b.tar.zst", compress(tar, "zstd")}}) {
    auto s = openBackupStream(put(name, data));
    ASSERT_TRUE(s) << name << ": " << s.error().Message();
    base::Error err;
    EXPECT_EQ(names(**s, &err), (std::vector<std::string>{"a.txt", "dir/b.txt"})) << name;
    EXPECT_FALSE(err) << name << ": " << err.Message();
    EXPECT_FALSE((*s)->Close()) << name;
  }
}

TEST_F(Opener, ZstdFromAStreamThatIsNoFile) {
  const std::string tar = tarOf({file("x", std::string(300000, 'x'))});
  // A reader over memory has no descriptor a child process could take over, so the compressed
  // bytes must be passed on to zstd. The closer list is empty because nothing else is held open.
  auto s = openBackupReader(std::make_unique<StringReader>(compress(tar, "zstd")), "stream", {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(readAll(**s), tar);
  EXPECT_FALSE((*s)->Close());
}

// The length 12 is given because the data holds zero bytes: 4 of magic, 4 of size and 4 of
// content. Taken as a C string it would end after 5 bytes.
TEST_F(Opener, SkippableFrameGoesToZstd) {
  // A skippable frame (magic 0x184D2A5E, 4 bytes of content) before a real one.
  std::string data("\x5E\x2A\x4D\x18\x04\x00\x00\x00skip", 12);
  data += compress("hello", "zstd");
  auto s = openBackupStream(put("s.bin", data));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(readAll(**s), "hello");
  EXPECT_FALSE((*s)->Close());
}

TEST_F(Opener, ShortFilesOpenAsPlain) {
  auto empty = openBackupStream(put("empty", ""));
  ASSERT_TRUE(empty);
  base::Error err;
  EXPECT_TRUE(names(**empty, &err).empty());
  EXPECT_FALSE(err) << err.Message();
  // Fewer than four bytes match no magic, so opening succeeds as plain and only the tar walk
  // reports the fault.
  for (const std::string data : {"a", "ab", "abc"}) {
    auto s = openBackupStream(put("short", data));
    ASSERT_TRUE(s) << data;
    base::Error tarErr;
    names(**s, &tarErr);
    EXPECT_TRUE(tarErr) << data;
  }
}

TEST_F(Opener, Failures) {
  const std::string gz = compress(tarOf({file("a", std::string(100000, 'a'))}), "gzip");
  std::string badFlags = gz;
  // Offset 3 is the flag byte of a gzip header, and 0xE0 sets its bits 5 to 7. The rest stays
  // intact, so only the header check can object.
  badFlags[3] = static_cast<char>(0xE0);  // reserved header flags
  // The first case names method 7 where gzip knows only 8. The last sets flag 8, which promises a
  // file name, yet stops after 6 of the 10 fixed header bytes.
  const struct {
    const char* name;
    std::string data;
    const char* code;
    const char* message;
  } cases[] = {
      {"bad.tar.gz", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10), "invalid_archive",
       "bad.tar.gz is not readable as gzip: "},
      {"flags.tgz", badFlags, "invalid_archive", "flags.tgz is not readable as gzip: "},
      {"cut.gz", std::string("\x1f\x8b\x08\x08\x00\x00", 6), "invalid_archive", "cut.gz is not readable as gzip: "},
  };
  for (const auto& c : cases) {
    auto s = openBackupStream(put(c.name, c.data));
    ASSERT_FALSE(s) << c.name;
    const opreg::Failure* f = failureOf(s.error());
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Code, c.code) << c.name;
    EXPECT_EQ(f->Field, "file") << c.name;
    EXPECT_TRUE(f->Message.starts_with(c.message)) << f->Message;
  }
  auto missing = openBackupStream(dir_.path() + "/nope.tar");
  ASSERT_FALSE(missing);
  ASSERT_NE(failureOf(missing.error()), nullptr);
  EXPECT_EQ(failureOf(missing.error())->Code, "not_found");
  EXPECT_EQ(failureOf(missing.error())->Field, "file");
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);

  // A directory is no backup file: refused before a byte is read.
  auto unreadable = openBackupStream(dir_.path());
  // The system lets a directory be opened read-only, so this refusal needs a check of the file
  // type and cannot rest on open failing.
  ASSERT_FALSE(unreadable);
  ASSERT_NE(failureOf(unreadable.error()), nullptr);
  EXPECT_EQ(failureOf(unreadable.error())->Code, "not_found");
  EXPECT_NE(unreadable.error().Message().find("is not a regular file"), std::string::npos);
}

TEST_F(Opener, TruncatedStreams) {
  const std::string tar = tarOf({file("a", std::string(400000, 'a')), file("b", "b")});
  const std::string gz = compress(tar, "gzip");
  // Half the data still holds a whole gzip header, so opening succeeds and the cut shows only
  // while reading.
  auto g = openBackupStream(put("t.tar.gz", gz.substr(0, gz.size() / 2)));
  ASSERT_TRUE(g);
  base::Error err;
  readAll(**g, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected EOF");

  std::string zst = compress(tarOf({file("a", "not much")}), "zstd");
  auto z = openBackupStream(put("t.tar.zst", zst.substr(0, zst.size() - 6)));
  ASSERT_TRUE(z);
  // What the read gives is not checked here; the verdict comes from Close.
  readAll(**z);
  // The decompressor's complaint shows at Close.
  const base::Error closeErr = (*z)->Close();
  ASSERT_TRUE(closeErr);
  EXPECT_TRUE(closeErr.Message().starts_with("zstd: ")) << closeErr.Message();
}

TEST_F(Opener, FailingZstdSeenAtClose) {
  // A stand-in zstd that fails the way a broken one would: the real one
  // cannot be made to fail on valid input.
  const std::string bin = dir_.path() + "/bin";
  // The script runs with only its own directory in PATH: the interpreter has an absolute path and
  // echo is built into the shell.
  kelvra::testing::WriteFile(bin + "/zstd", "#!/bin/sh\necho 'damaged frame' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((bin + "/zstd").c_str(), 0755), 0);
  const std::string data = compress("x", "zstd");
  const char* old = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", bin.c_str(), 1);
  auto s = openBackupStream(put("f.zst", data));
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only after PATH is back, since a failing ASSERT leaves the test at once and later
  // tests would inherit the changed value.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(readAll(**s), "");
  const base::Error err = (*s)->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "zstd: damaged frame");
}

TEST_F(Opener, ZstdMissingFromPath) {
  const std::string data = compress(tarOf({file("a", "a")}), "zstd");
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir_.path().c_str(), 1);
  auto s = openBackupStream(put("m.tar.zst", data));
  ::setenv("PATH", saved.c_str(), 1);
  // Unlike a zstd that starts and then fails, one that cannot be found is reported at opening.
  ASSERT_FALSE(s);
  const opreg::Failure* f = failureOf(s.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "missing_tool");
  EXPECT_EQ(f->Field, "file");
  EXPECT_EQ(f->Message, "this backup is zstd-compressed and the `zstd` command is not installed (apt install zstd)");
}

TEST(CloseAll, ClosesEveryMemberAndReportsTheFirstFailure) {
  std::vector<int> order;
  std::vector<Closer> closers{
      [&] { order.push_back(1); return base::Error(); },
      [&] { order.push_back(2); return base::New("first"); },
      [&] { order.push_back(3); return base::New("second"); },
  };
  // The third closer fails too, and its error must not replace the earlier one.
  EXPECT_EQ(closeAll(closers).Message(), "first");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvra::foreign
