// The file worker's records, failures and small services, in process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "files/fileworker.hpp"
#include "files/support.hpp"
#include "files/transfer.hpp"
#include "files/worker.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::files {
namespace {

// "code/field: message" of a failure, the text of any other error.
using testing::said;

TEST(Records, OmittedWhenEmptyAndTheZeroTime) {
  // The byte 0xff is not valid UTF-8, so the writer puts the escape for the replacement character
  // in its place and the JSON stays readable. Empty members drop out of the text, but require_cage
  // is written even when false.
  fileRequest req{.Mode = "upload", .Account = "bob", .Home = "/home/bob", .Path = "a\xff.txt"};
  EXPECT_EQ(base::ToJSON(req),
            R"({"mode":"upload","account":"bob","home":"/home/bob","require_cage":false,"path":"a\ufffd.txt"})");
  req.Chunked = true;
  req.Offset = 5;
  req.Final = true;
  // Octal 0644 goes out as a decimal number: 6*64 + 4*8 + 4 = 420.
  req.FileMode = 0644;
  EXPECT_EQ(base::ToJSON(req),
            R"({"mode":"upload","account":"bob","home":"/home/bob","require_cage":false,"path":"a\ufffd.txt",)"
            R"("file_mode":420,"chunked":true,"offset":5,"final":true})");
  // An untouched response still carries caged and mtime; a time that was never set is written as
  // the first day of year 1, not left out.
  EXPECT_EQ(base::ToJSON(fileResponse{}), R"({"caged":false,"mtime":"0001-01-01T00:00:00Z"})");
  fileResponse f = failure(opreg::Fail("not_found", "path", "a does not exist"));
  f.Caged = true;
  EXPECT_EQ(base::ToJSON(f),
            R"({"error":{"code":"not_found","message":"a does not exist","field":"path"},"caged":true,)"
            R"("mtime":"0001-01-01T00:00:00Z"})");
  // An error without a code of its own is filed under file_operation_failed, and as it names no
  // field, the field key is absent.
  EXPECT_EQ(base::ToJSON(failure(base::New("boom"))),
            R"({"error":{"code":"file_operation_failed","message":"boom"},"caged":false,"mtime":"0001-01-01T00:00:00Z"})");
  // Reading is checked by writing the time out again: the half second must come back as .5,
  // neither dropped nor padded with zeros.
  fileResponse back;
  ASSERT_TRUE(base::UnmarshalJSON(R"({"caged":true,"path":"x","size":3,"mtime":"2024-05-01T10:00:00.5Z"})", back));
  EXPECT_EQ(back.Path, "x");
  EXPECT_EQ(back.Size, 3);
  EXPECT_EQ(base::ToJSON(back.ModTime), R"("2024-05-01T10:00:00.5Z")");
}

// The second argument is the name the messages use, whatever path the error itself holds. EDQUOT
// and ENOSPC get different codes because one is the account's own limit and the other a full disk,
// which the user cannot cure. EACCES and EPERM share a code, as do EMFILE and ENFILE. An empty
// error stays empty and prints as nil.
TEST(FsError, EveryRowNamesTheCallersText) {
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::PathError("open", "/home/bob/a", EDQUOT),
       "quota_exceeded/path: a could not be written: this account has reached one of its limits"},
      {base::Errno(ENOSPC),
       "disk_full/path: a could not be written: the disk on this server is full. Deleting your own files does not "
       "free it up — the server needs attention"},
      {base::Errno(EACCES), "permission_denied/path: a: permission denied"},
      {base::Errno(EPERM), "permission_denied/path: a: permission denied"},
      {base::PathError("stat", "/home/bob/a", ENOENT), "not_found/path: a does not exist"},
      {base::Errno(EEXIST), "already_exists/path: a already exists"},
      {base::Errno(ENOTEMPTY), "directory_not_empty/path: a is not empty"},
      {base::Errno(EMFILE), "too_many_files/path: a: too many open files"},
      {base::Errno(ENFILE), "too_many_files/path: a: too many open files"},
      // Only the system's words of a path error, never the absolute path.
      {base::PathError("read", "/home/bob/a", EIO), "file_operation_failed/path: a: input/output error"},
      {base::New("odd"), "file_operation_failed/path: a: odd"},
      {base::Error{}, "nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(said(fsError(c.err, "a")), c.want);
}

// The wording follows from which limit is reached. Files at 100 of 100 with disk to spare blames
// the count; disk at 10 of 10 MiB with files to spare blames the space. When both are full, or
// neither is, the numbers cannot tell the cause, so the neutral sentence stays and both figures
// are added.
TEST(Quota, DetailRewordsOnlyQuotaFailures) {
  const base::Error full = fsErrno(EDQUOT, "big.bin");
  struct Case {
    // A member left out is zero, and a zero InodeLimit means no limit on files, not a limit
    // already reached. So the third case blames the disk and leaves out the count of files still
    // free, which the second case gives as 10000 - 200 = 9800.
    FileQuota q;
    std::string want;
  } cases[] = {
      {{.DiskUsed = 1 << 20, .DiskLimit = 10 << 20, .InodeUsed = 100, .InodeLimit = 100},
       "big.bin could not be written: this account has reached the number of files it may hold — 100 of 100. "
       "Deleting a few large files will not help; it is the count that is full, not the disk (1.0 MiB of 10.0 MiB "
       "used). A larger file limit is set on the account's own screen"},
      {{.DiskUsed = 10 << 20, .DiskLimit = 10 << 20, .InodeUsed = 200, .InodeLimit = 10000},
       "big.bin could not be written: this account has used all the disk space it was given — 10.0 MiB of 10.0 MiB. "
       "It still has room for 9800 more files, so deleting something large is what frees it up"},
      {{.DiskUsed = 11 << 20, .DiskLimit = 10 << 20},
       "big.bin could not be written: this account has used all the disk space it was given — 11.0 MiB of 10.0 MiB. "
       "Deleting something large is what frees it up"},
      {{.DiskUsed = 10 << 20, .DiskLimit = 10 << 20, .InodeUsed = 5, .InodeLimit = 5},
       "big.bin could not be written: this account has reached one of its limits — 5 of 5 files, 10.0 MiB of 10.0 "
       "MiB disk"},
      {{.DiskUsed = 512, .DiskLimit = 10 << 20, .InodeUsed = 1, .InodeLimit = 5},
       "big.bin could not be written: this account has reached one of its limits — 1 of 5 files, 512 B of 10.0 MiB "
       "disk"},
      {{.DiskUsed = 512, .DiskLimit = 10 << 20},
       "big.bin could not be written: this account has reached one of its limits — 512 B of 10.0 MiB disk, and no "
       "limit on the number of files"},
  };
  for (const Case& c : cases) EXPECT_EQ(said(quotaDetailWith(c.q, full)), "quota_exceeded/path: " + c.want);
  // No usage, or another failure: unchanged.
  EXPECT_EQ(said(quotaDetailWith(std::nullopt, full)), said(full));
  const base::Error other = fsErrno(ENOSPC, "big.bin");
  // These figures show a full file count, yet the ENOSPC error passes through untouched: the
  // error's code decides whether the usage is looked at, not the usage itself.
  EXPECT_EQ(said(quotaDetailWith(cases[0].q, other)), said(other));
  // The opening of a message without the sentence is the whole message.
  EXPECT_EQ(said(quotaDetailWith(FileQuota{.DiskUsed = 1, .DiskLimit = 1},
                                 opreg::Fail("quota_exceeded", "path", "over the top"))),
            "quota_exceeded/path: over the top: this account has used all the disk space it was given — 1 B of 1 B. "
            "Deleting something large is what frees it up");
  // With nothing in front of the sentence there is no file name to keep, so the text comes back
  // whole. In the next check the cut falls at the colon, after "written".
  EXPECT_EQ(trimQuotaSentence(" could not be written: x"), " could not be written: x");
  EXPECT_EQ(trimQuotaSentence("a b could not be written: x"), "a b could not be written");
}

// Sizes in a row are in units of 1024 bytes, so 20 used becomes 20480. The limits come from the
// hard columns: the second bob row has a soft limit of 900 and still yields 1024 * 1024. Fields
// that are not numbers count as zero, blanks around the row are ignored, and the header gives no
// value because its first field is not the account.
TEST(Quota, RepquotaRows) {
  struct Case {
    const char* line;
    std::optional<FileQuota> want;
  } cases[] = {
      {"User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,FileSoftLimit,"
       "FileHardLimit,FileGrace",
       std::nullopt},
      {"bob,ok,ok,20,0,1024,,3,0,100,", FileQuota{20 * 1024, 1024 * 1024, 3, 100}},
      {"  bob,+,ok,1024,900,1024,6days,3,0,0,  ", FileQuota{1024 * 1024, 1024 * 1024, 3, 0}},
      {"bob,ok,ok,x,0,y,,z,0,,", FileQuota{}},
      {"bobby,ok,ok,20,0,1024,,3,0,100,", std::nullopt},  // only begins with the name
      {"bo,ok,ok,20,0,1024,,3,0,100,", std::nullopt},
      {"bob,ok,ok,20,0,1024,,3,0", std::nullopt},  // too few fields
  };
  for (const Case& c : cases) {
    auto got = parseRepquotaRow(c.line, "bob");
    // This must stop the test on a mismatch, since the next line reads c.want whenever the parser
    // returned a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) { EXPECT_EQ(base::ToJSON(*got), base::ToJSON(*c.want)) << c.line; }
  }
}

// Letter case does not matter, and only the part after the last dot counts, so site.tar.gz is
// gzip. The dot must be in the last element: dir.png/file has no extension. A leading dot does
// count, so .zip is an archive. SVG and HTML get the same plain binary type as an unknown name.
TEST(ContentType, ByTheLastElementsExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"notes.TXT", "text/plain; charset=utf-8"}, {"a/b.conf", "text/plain; charset=utf-8"},
      {"x.yaml", "text/plain; charset=utf-8"},    {"data.json", "application/json"},
      {"Report.PDF", "application/pdf"},          {"p.jpeg", "image/jpeg"},
      {"site.tar.gz", "application/gzip"},        {"b.tgz", "application/gzip"},
      {"b.tar", "application/x-tar"},             {"logo.svg", "application/octet-stream"},
      {"index.html", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"}, {".zip", "application/zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeOf(c.path), c.want) << c.path;
}

// The path is cleaned before its first element is compared. That is why extra slashes and "./"
// still match, while .kelvra-move/../a comes down to "a" and does not. The whole element must be
// equal, so .kelvra-moved fails, and without the flag even a matching path is refused.
TEST(MoveStaging, OnlyTheStagingDirectoryWithTheFlag) {
  struct Case {
    const char* path;
    bool move, want;
  } cases[] = {
      {".kelvra-move/a.tar", true, true}, {"/.kelvra-move", true, true},  {".kelvra-move", true, true},
      {"//.kelvra-move/./x", true, true}, {".kelvra-move/a.tar", false, false}, {"", true, false},
      {"a.tar", true, false},             {".kelvra-move/../a", true, false},   {".kelvra-moved/x", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMoveStaging(c.path, c.move), c.want) << c.path;
}

TEST(PartPath, DigestPastTheNameLimit) {
  EXPECT_EQ(partPath("site.zip"), ".kelvra-part-site.zip");
  // The prefix is 13 bytes long, so 242 more make 255, the longest file name Linux file systems
  // commonly take. One byte more and the name is replaced by 16 hex digits, which keeps the result
  // at 29 bytes.
  const std::string fits(242, 'a'), over(243, 'a');
  EXPECT_EQ(partPath(fits), ".kelvra-part-" + fits);
  // The first 8 bytes of SHA-256("a" x 243), as `sha256sum` prints them.
  EXPECT_EQ(partPath(over), ".kelvra-part-0a4845f78a1b4943");
}

TEST(Counting, FilesUnderATreeAndNamesOfIds) {
  testing::TempDir d;
  testing::WriteFile(d.path() + "/a/one", "1");
  testing::WriteFile(d.path() + "/a/b/two", "2");
  testing::WriteFile(d.path() + "/three", "3");
  ASSERT_EQ(::symlink("/usr", (d.path() + "/a/usr").c_str()), 0);  // counted, never followed
  // The four are a/one, a/b/two, three and the link a/usr; the directories a and a/b are not
  // counted.
  EXPECT_EQ(countFilesUnder(d.path()), 4);
  // A path to a single file counts as that one file, and a missing path as none, with no error.
  EXPECT_EQ(countFilesUnder(d.path() + "/three"), 1);
  EXPECT_EQ(countFilesUnder(d.path() + "/none"), 0);
  EXPECT_EQ(lookupUID(0), "root");
  // An id with no entry in the user database comes back as its decimal text. This relies on the
  // test machine having no such user, and the next line on no such group.
  EXPECT_EQ(lookupUID(3999999), "3999999");
  EXPECT_EQ(lookupGID(3999998), "3999998");
}

// The launch rules that hold before any process starts.
class Launch : public ::testing::Test {
 protected:
  testing::ScopedRoot root;
  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running, so nothing below is
    // written without root.
    if (::geteuid() != 0) GTEST_SKIP() << "the file worker is started by root";
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "roles: [web]\n");
    // The third letter picks the state: kvbob has 'b' and becomes active, kvsus has 's' and
    // becomes suspended. Another name added here is suspended if its third letter is an s.
    for (const char* a : {"kvbob", "kvsus"})
      testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + a + ".yaml"),
                         std::string("username: ") + a + "\nstate: " + (a[2] == 's' ? "suspended" : "active") + "\n");
  }
};

TEST_F(Launch, AccountNamesAreCheckedFirst) {
  // Each name breaks one rule: two letters are too few, a leading digit, a capital, seventeen
  // letters are too many, and a hyphen.
  for (const char* name : {"ab", "1abc", "Abc", "abcdefghijklmnopq", "a-bc"}) {
    state::Account a{.Username = name};
    // Both pointers are null, so the name has to be refused before either is needed.
    auto r = runFileWorker(nullptr, a, fileRequest{.Mode = "download"}, nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(said(r.error()), base::Sprintf("invalid_parameter/account: %q is not a valid account name", name));
  }
}

// A suspended account still gets a request when the path lies in the move staging directory and
// the move flag is set; either one alone is not enough, and a path that climbs out with ".." is
// judged by where it ends up.
TEST_F(Launch, SuspensionAndCageRequirement) {
  opreg::Ctx ctx{.Actor = "panel"};
  struct Case {
    const char* account;
    const char* path;
    bool move;
    const char* mode;
    std::string want;  // "" for a request
  } cases[] = {
      {"kvbob", "", false, "download", ""},
      {"kvsus", ".kelvra-move/a.tar", true, "download", ""},
      {"kvsus", ".kelvra-move", true, "upload", ""},
      {"kvsus", ".kelvra-move/a.tar", false, "download", "account_suspended/account: account kvsus is suspended"},
      {"kvsus", "a.tar", true, "download", "account_suspended/account: account kvsus is suspended"},
      {"kvsus", ".kelvra-move/../a.tar", true, "upload", "account_suspended/account: account kvsus is suspended"},
  };
  for (const Case& c : cases) {
    auto t = filesRequestFor(ctx, c.account, c.mode, c.path, c.move);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << c.path << ": " << said(t.error());
      // The request comes back without a path even when one was passed in: here the path serves to
      // decide on suspension, and the caller has to fill it in.
      EXPECT_EQ(base::ToJSON(t->request),
                base::Sprintf(R"({"mode":"%s","account":"%s","home":"/home/%s","require_cage":false})", c.mode,
                              c.account, c.account));
    } else {
      ASSERT_FALSE(t) << c.path;
      EXPECT_EQ(said(t.error()), c.want);
    }
  }
  // The values are matched exactly: "full" and "basic" demand the cage, while "Full" with a
  // capital does not.
  for (auto [isolation, cage] : {std::pair{"full", true}, {"basic", true}, {"off", false}, {"", false}, {"Full", false}}) {
    // The settings file is replaced on each round, so the call must read it as it stands now and
    // not keep an earlier value.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), base::Sprintf("roles: [web]\nisolation: %q\n", isolation));
    auto t = filesRequestFor(ctx, "kvbob", "download", "", false);
    ASSERT_TRUE(t) << said(t.error());
    EXPECT_EQ(t->request.RequireCage, cage) << isolation;
  }
}

// Without openat2 the confined open walks component by component: plain
// paths open, while every link and every ".." is refused, whatever the
// resolve flags allowed.
TEST(OpenBeneath, ComponentWalkWhereOpenat2IsRefused) {
  testing::TempDir tmp;
  // The root is one level below the temporary directory, so ".." names a real directory and its
  // refusal is not just a missing path.
  const std::string root = tmp.path() + "/root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/d").c_str(), 0755);
  testing::WriteFile(root + "/d/f", "x");
  (void)!::symlink("d", (root + "/in").c_str());
  (void)!::symlink("/etc", (root + "/out").c_str());
  Fd home(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(home);
  struct Case {
    const char* path;
    int errnoWanted;  // 0: opens
  };
  // An empty path opens the root itself, and "." and doubled slashes are skipped. A link gives
  // ELOOP even when it stays inside, as "in" does, and also as the last element. A ".." gives
  // EXDEV even in d/../d/f, which would end up beneath the root.
  const Case cases[] = {{"", 0}, {"d", 0}, {"d/f", 0}, {"./d//f", 0}, {"in/f", ELOOP},
                        {"in", ELOOP}, {"out/passwd", ELOOP}, {"d/../d/f", EXDEV}, {"..", EXDEV}};
  // The switch is returned by reference and stays on until it is set back below. The loop uses
  // EXPECT, which carries on after a failure; an ASSERT here could leave the test with the switch
  // still on for later tests.
  openat2RefusedForTesting() = true;
  for (const Case& c : cases) {
    // Cleared so that a value left by the case before cannot pass for this one's result.
    errno = 0;
    Fd fd(openBeneath(home.get(), c.path, O_RDONLY, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
    if (c.errnoWanted == 0) {
      EXPECT_TRUE(fd) << c.path << ": " << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd) << c.path;
      EXPECT_EQ(errno, c.errnoWanted) << c.path;
    }
  }
  // The real system call has to be back in use before the last check, where in/f, refused with
  // ELOOP by the walk, opens with the same flags.
  openat2RefusedForTesting() = false;
  Fd followed(openBeneath(home.get(), "in/f", O_RDONLY, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  EXPECT_TRUE(followed) << "openat2 follows a link that stays beneath";
}

}  // namespace
}  // namespace kelvra::files
