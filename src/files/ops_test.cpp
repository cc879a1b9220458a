// The pure parts of the file operations and the wastebasket: mode syntax,
// ordering, ids and stamps, and the texts and JSON the caller sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "files/fileworker.hpp"
#include "files/ops.hpp"
#include "files/trash.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kelvra::files {
namespace {

using testing::said;

// The result is dereferenced unchecked, so pass only literals that parse.
base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Each row gives either the wanted bits or the whole failure text as "code/field: message"; a null
// `fails` marks a success. The rows fix that surrounding blanks are dropped, that the 0o prefix
// may be in either case, and that the sticky bit of 1777 is kept. 4755 and 2755 are well-formed
// octal, so they must fail with their own code and not as bad syntax.
TEST(FileMode, Syntax) {
  struct Case {
    const char* in;
    // The wanted values are octal literals: "644" has to come out as 0644, which is 420, not as
    // decimal 644.
    uint32_t want;
    const char* fails;
  } cases[] = {
      {" 0o755 ", 0755, nullptr},
      {"0O644", 0644, nullptr},
      {"644", 0644, nullptr},
      {"1777", 01777, nullptr},
      {"0", 0, nullptr},
      {"  ", 0, "parameter_required/mode: name the permissions, e.g. --mode 644"},
      {"4755", 0, "mode_refused/mode: setuid and setgid bits cannot be set from the panel"},
      {"2755", 0, "mode_refused/mode: setuid and setgid bits cannot be set from the panel"},
      {"8", 0, R"(invalid_parameter/mode: "8" is not octal permissions (e.g. 644 or 0755))"},
      {"u+x", 0, R"(invalid_parameter/mode: "u+x" is not octal permissions (e.g. 644 or 0755))"},
      {"-644", 0, R"(invalid_parameter/mode: "-644" is not octal permissions (e.g. 644 or 0755))"},
      {"0o", 0, R"(invalid_parameter/mode: "0o" is not octal permissions (e.g. 644 or 0755))"},
      {"777777777777", 0, R"(invalid_parameter/mode: "777777777777" is not octal permissions (e.g. 644 or 0755))"},
      {"10000", 0, R"(invalid_parameter/mode: "10000" is out of range; permissions are at most 7777)"},
  };
  // The ASSERT forms leave the test at once, because reading error() or the value on the wrong
  // kind of result would make no sense.
  for (const Case& c : cases) {
    auto got = parseFileMode(c.in);
    if (c.fails) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(said(got.error()), c.fails);
    } else {
      // The streamed text is evaluated only when the assertion fails, so got.error() is not
      // touched on a success.
      ASSERT_TRUE(got) << c.in << ": " << said(got.error());
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // Cutting at the commas gives " a", " ", "b/c ", "" and "d"; blanks are trimmed from the parts
  // and empty ones dropped, which leaves three.
  EXPECT_EQ(splitPaths(" a, ,b/c ,,d"), (std::vector<std::string>{"a", "b/c", "d"}));
}

// Turning a content file named on the command line into request content. The limit is inclusive: a
// file of 2097152 bytes (2 MiB) passes and one byte more is refused. Failures to open the file,
// and parameters of another type, come back as errors too.
TEST(FileWrite, CommandLineInput) {
  testing::TempDir tmp;
  const std::string exact = tmp.path() + "/exact", over = tmp.path() + "/over";
  testing::WriteFile(exact, std::string(size_t{2} << 20, 'e'));
  testing::WriteFile(over, std::string((size_t{2} << 20) + 1, 'o'));
  auto got = filesWriteCLIInput(base::Any::Of(FilesWriteParams{.Path = "a", .ContentFile = exact}));
  ASSERT_TRUE(got) << said(got.error());
  EXPECT_EQ(got->Get<FilesWriteParams>()->Content.size(), size_t{2} << 20);
  // Once its bytes are in Content the file name is cleared, so what goes on carries the text and
  // no local path.
  EXPECT_EQ(got->Get<FilesWriteParams>()->ContentFile, "");
  auto big = filesWriteCLIInput(base::Any::Of(FilesWriteParams{.Path = "a", .ContentFile = over}));
  ASSERT_FALSE(big);
  EXPECT_EQ(said(big.error()),
            "file_too_large/content: a file edited through the panel may be at most 2.0 MiB; upload larger files instead");
  // The file named here is one byte over the limit, so a success shows that content given directly
  // wins and the file is not loaded.
  auto given = filesWriteCLIInput(base::Any::Of(FilesWriteParams{.Content = "kept", .ContentFile = over}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Get<FilesWriteParams>()->Content, "kept");
  auto missing = filesWriteCLIInput(base::Any::Of(FilesWriteParams{.ContentFile = tmp.path() + "/none"}));
  ASSERT_FALSE(missing);
  // This failure has no "code/field" in front: the system's error text is passed on as it is.
  EXPECT_EQ(said(missing.error()), "open " + tmp.path() + "/none: no such file or directory");
  auto wrong = filesWriteCLIInput(base::Any::Of(FilesReadParams{}));
  ASSERT_FALSE(wrong);
  // Only the beginning is compared, as the rest spells out a type and is not fixed by this test.
  EXPECT_THAT(said(wrong.error()), ::testing::StartsWith("files write: unexpected parameter type "));
}

// "link" is a symbolic link with Dir set, so it sorts among the directories, ahead of "Z" because
// "l" comes before "z". "A" and "a" have the same lower-cased key and must keep the order they
// came in. Folding to upper case instead would move "_x" behind the letters.
TEST(FileList, OrderIsDirectoriesFirstThenLowerCasedNamesStably) {
  std::vector<FileEntry> entries = {{.Name = "b"}, {.Name = "A"}, {.Name = "a"}, {.Name = "Z", .Dir = true},
                                    {.Name = "link", .Dir = true, .Symlink = true}, {.Name = "_x"}};
  sortEntries(entries);
  std::string order;
  for (const FileEntry& e : entries) order += e.Name + " ";
  EXPECT_EQ(order, "link Z _x A a b ");  // "_" sorts before the letters
}

// These compare whole strings, so a change to a column width, a blank or a JSON key shows up here.
// Whoever changes a Text() method has to change the expected text with it.
TEST(FileTexts, ByteForByte) {
  // The 59 seconds are there to show that times are cut to the minute, not rounded. The last entry
  // holds the same instant in a zone one hour ahead and must still print 15:04, not 16:04, so
  // listings are in UTC.
  const base::Time t = at("2026-01-02T15:04:59Z");
  FileListing l{.Account = "kvfile01",
                .Path = "docs",
                .Parent = "",
                .Truncated = true,
                .Entries = {{.Name = "Z", .Path = "docs/Z", .Dir = true, .Size = 4096, .Mode = "0755", .Owner = "kvfile01",
                             .Group = "kvfile01", .ModTime = t},
                            {.Name = "up", .Path = "docs/up", .Dir = true, .Symlink = true, .Target = "../up", .Size = 5,
                             .Mode = "0777", .Owner = "4301", .Group = "www", .ModTime = t},
                            {.Name = "gone", .Path = "docs/gone", .Symlink = true, .Target = "nowhere", .Size = 7,
                             .Mode = "0777", .Owner = "kvfile01", .Group = "kvfile01", .ModTime = t},
                            {.Name = "a.txt", .Path = "docs/a.txt", .Size = 1234567890, .Mode = "0644",
                             .Owner = "kvfile01", .Group = "kvfile01", .ModTime = t.In(3600, "CET")}},
                .Quota = FileQuota{.DiskUsed = 1536, .DiskLimit = 1 << 20}};
  EXPECT_EQ(l.Text(),
            "kvfile01:/docs\n"
            "d0755 kvfile01 kvfile01       4096  2026-01-02 15:04  Z\n"
            "d0777 4301     www               5  2026-01-02 15:04  up -> ../up\n"
            "l0777 kvfile01 kvfile01          7  2026-01-02 15:04  gone -> nowhere\n"
            "-0644 kvfile01 kvfile01 1234567890  2026-01-02 15:04  a.txt\n"
            "(truncated at 5000 entries)\n"
            "\n"
            "quota 1.5 KiB of 1.0 MiB used");
  // No quota line without a limit; the home shows as the account and ":/".
  EXPECT_EQ((FileListing{.Account = "kvfile01", .Quota = FileQuota{.DiskUsed = 5}}).Text(), "kvfile01:/");

  // The JSON: no parent for the home, "" directly below it; entries never null.
  EXPECT_EQ(base::ToJSON(FileListing{.Account = "kvfile01"}), R"({"account":"kvfile01","path":"","caged":false,"entries":[]})");
  EXPECT_EQ(base::ToJSON(FileListing{.Account = "kvfile01", .Path = "docs", .Parent = ""}),
            R"({"account":"kvfile01","path":"docs","parent":"","caged":false,"entries":[]})");

  // The carriage return has to survive, since the text of a file is its content unchanged.
  EXPECT_EQ((FileContent{.Path = "a.txt", .Content = "x\r\ny"}).Text(), "x\r\ny");
  // With Binary set the text is a sentence with the size, here 3 << 20 bytes or 3.0 MiB, and not
  // the empty content.
  EXPECT_EQ((FileContent{.Path = "img.bin", .Content = "", .Size = 3 << 20, .Binary = true}).Text(),
            "img.bin is not a text file (3.0 MiB)");
  EXPECT_EQ((FileResult{.Message = "docs/a.txt moved to the wastebasket"}).Text(), "docs/a.txt moved to the wastebasket");
  EXPECT_EQ(base::ToJSON(FileResult{.Account = "kvfile01", .Path = "d", .Message = "d removed"}),
            R"({"account":"kvfile01","path":"d","message":"d removed"})");

  // The sum is 2060 bytes, which prints as 2.0 KiB after rounding to one decimal.
  FileTrashList tl{.Account = "kvfile01",
                   .Summary = {.Items = 2, .Bytes = 2048 + 12, .RetentionDays = 30},
                   .Items = {{.ID = "20260309T140502-site", .Name = "site", .From = "www/site", .Dir = true, .Size = 2048,
                              .Entries = 3, .Mode = "0755", .DeletedAt = at("2026-03-09T14:05:02Z")},
                             {.ID = "20260308T010000-1-index.php", .Name = "index.php", .From = "index.php",
                              .Size = 12, .Mode = "0644", .DeletedAt = at("2026-03-08T01:00:00Z"), .Orphan = true}}};
  // The second item is an orphan, yet its line looks like the others: the text does not show that
  // flag, and its "was" path is whatever From holds.
  EXPECT_EQ(tl.Text(),
            "kvfile01: 2 in the wastebasket (2.0 KiB), kept 30 days\n"
            "d0755    2.0 KiB  2026-03-09 14:05  20260309T140502-site  (was www/site)\n"
            "-0644       12 B  2026-03-08 01:00  20260308T010000-1-index.php  (was index.php)");
  EXPECT_EQ((FileTrashList{.Account = "kvfile01"}).Text(), "kvfile01: the wastebasket is empty");
  EXPECT_EQ((FileTrashResult{.Message = "3 removed from the wastebasket for good"}).Text(),
            "3 removed from the wastebasket for good");
  // An empty list is written as [] and not null, and zero counts stay in the summary, so a reader
  // can use both without checking for them first.
  EXPECT_EQ(base::ToJSON(FileTrashList{.Account = "kvfile01", .Summary = {.RetentionDays = 30}}),
            R"({"account":"kvfile01","caged":false,"summary":{"items":0,"bytes":0,"retention_days":30},"items":[]})");
}

// An id is the name of an entry directly inside .trash, so whatever could name another place, such
// as "a/b" or "..", has to be refused. "..." is an ordinary file name and passes.
TEST(Trash, IdsStampsAndNotes) {
  struct Case {
    const char* id;
    bool valid;
  } ids[] = {{"20260309T140502-a", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
             {"...", true}};
  for (const Case& c : ids) EXPECT_EQ(validTrashID(c.id), c.valid) << c.id;
  // The explicit length keeps the zero byte inside the view. A plain C string would end after "a",
  // which is why this case cannot stand in the table.
  EXPECT_FALSE(validTrashID(std::string_view("a\0b", 3)));

  // One hour ahead of UTC and half a second past: the stamp has to come out as 14:05:02, in UTC
  // and with the fraction cut off.
  const base::Time t = at("2026-03-09T15:05:02.5+01:00");
  EXPECT_EQ(trashStamp(t), "20260309T140502");
  // The first attempt has no number; from attempt 1 on the number stands between the stamp and the
  // name, so the original name always ends the id.
  EXPECT_EQ(trashIDCandidate("20260309T140502", "index.php", 0), "20260309T140502-index.php");
  EXPECT_EQ(trashIDCandidate("20260309T140502", "index.php", 1), "20260309T140502-1-index.php");

  // What is recovered from an id alone, when there is no usable note. The stamp and an optional
  // number are stripped from the front. If nothing would be left, as in "20260309T140502-", the
  // whole id serves as the name although its stamp still counts.
  struct Orphan {
    const char* id;
    const char* name;
    const char* stamp;  // nullptr: none
  } orphans[] = {
      {"20260309T140502-3-report.pdf", "report.pdf", "2026-03-09T14:05:02Z"},
      {"20260309T140502-report.pdf", "report.pdf", "2026-03-09T14:05:02Z"},
      {"20260309T140502-", "20260309T140502-", "2026-03-09T14:05:02Z"},
      {"report.pdf", "report.pdf", nullptr},
      {"20261309T140502-x", "x", nullptr},  // no 13th month
      {"2026030", "2026030", nullptr},
  };
  for (const Orphan& o : orphans) {
    EXPECT_EQ(orphanName(o.id), o.name) << o.id;
    // Name and time are judged separately: "20261309T140502-x" has the shape of a stamp, so its
    // name is "x", but the date is impossible and gives no time.
    auto when = parseTrashStamp(o.id);
    if (o.stamp) {
      ASSERT_TRUE(when) << o.id;
      EXPECT_EQ(when->RFC3339Nano(), o.stamp);
    } else {
      EXPECT_FALSE(when) << o.id;
    }
  }

  // The note: compact, keys in order, entries left out when 0, no line feed.
  trashMeta note{.ID = "20260309T140502-a", .Name = "a", .From = "d/a", .Size = 5, .Mode = "0644",
                 .DeletedAt = t.UTC()};
  // The note keeps the half second that the id has lost, so the exact time of deletion is found
  // only here.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(note)),
            R"({"id":"20260309T140502-a","name":"a","from":"d/a","dir":false,"size":5,"mode":"0644",)"
            R"("deleted_at":"2026-03-09T14:05:02.5Z"})");
}

// The worker's wastebasket modes run here in-process on a home in a
// temporary directory, with the moves' clock fixed (the same code runs in
// the account's worker; the id race through real workers is in
// worker_proc_test.cpp).
class TrashWorker : public ::testing::Test {
 protected:
  // This has to be declared before `home`, whose initializer calls tmp.path(); members are
  // initialized in the order of their declaration.
  testing::TempDir tmp;
  std::string home = tmp.path() + "/home";
  // With the same time for every move, ids within a test collide on purpose and can be written out
  // in full.
  static base::Time fixed() { return *base::ParseRFC3339("2026-03-09T14:05:02Z"); }

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    // The clock is set through a free function and not on a worker, so it outlasts the fixture;
    // TearDown has to take it back or later tests would run with it.
    setTrashClockForTesting(fixed);
  }
  void TearDown() override { setTrashClockForTesting(nullptr); }

  // One mode's answer and the notes it wrote.
  fileResponse run(fileRequest req, std::string* notes = nullptr) {
    // Account and home are filled in for every request, so the cases below name only the mode and
    // its own fields.
    req.Account = "kvtrash1";
    req.Home = home;
    // Each request gets a new worker, so nothing passes from one step to the next except what lies
    // on disk.
    fileWorker w;
    w.req = std::move(req);
    std::string errPath = tmp.path() + "/notes";
    // The file is truncated on opening, so the notes read back belong to this run alone. The
    // worker gets only the number of the descriptor; `err` keeps it open until the run is over.
    Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    w.stderrFd = err.get();
    fileResponse r = w.run();
    if (notes) *notes = testing::ReadFile(errPath);
    return r;
  }
  fileResponse remove(const std::string& path, bool trash = true) {
    return run({.Mode = "remove", .Path = path, .Trash = trash});
  }
  // Success becomes "ok", so one string comparison covers both outcomes and prints the failure
  // when it is not the expected one.
  static std::string error(const fileResponse& r) {
    return r.Error ? r.Error->Code + "/" + r.Error->Field + ": " + r.Error->Message : "ok";
  }
  void put(const std::string& rel, const std::string& content) { testing::WriteFile(home + "/" + rel, content); }
};

// All moves fall in the same second, so they compete for one stamp. The first gets the plain id,
// the next 99 get the numbers 1 to 99, and after those 100 candidates the move gives up with an
// error.
TEST_F(TrashWorker, IdsInOneSecondAndThe101st) {
  const std::string stamp = "20260309T140502";
  for (int i = 0; i < 101; i++) {
    // The content is the number of the round, which shows later that each id holds the file of its
    // own round and that none was overwritten.
    put("index.php", std::to_string(i));
    fileResponse r = remove("index.php");
    if (i == 100) {
      EXPECT_EQ(error(r), R"(file_operation_failed/path: .trash: no free name in the wastebasket for "index.php")");
      break;
    }
    ASSERT_EQ(error(r), "ok") << i;
    EXPECT_EQ(r.TrashID, i == 0 ? stamp + "-index.php" : stamp + "-" + std::to_string(i) + "-index.php");
    EXPECT_EQ(r.Count, 1);
    EXPECT_EQ(testing::ReadFile(home + "/.trash/" + r.TrashID), std::to_string(i));
  }
  EXPECT_EQ(testing::ReadFile(home + "/index.php"), "100");  // the one that found no id stays
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.trash").c_str(), &st), 0);
  // Masking with 07777 and not 0777 also proves that no sticky, setuid or setgid bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((home + "/.trash/.kelvra-meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((home + "/.trash/.kelvra-meta/" + stamp + "-index.php.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The mode in the note is that of the file thrown away, to be told apart from the 0600 of the
  // note itself. The size is 1 because the first round wrote "0".
  EXPECT_EQ(testing::ReadFile(home + "/.trash/.kelvra-meta/" + stamp + "-index.php.json"),
            R"({"id":"20260309T140502-index.php","name":"index.php","from":"index.php","dir":false,"size":1,)"
            R"("mode":"0644","deleted_at":"2026-03-09T14:05:02Z"})");
  // All entries share one time of deletion, so the id decides their order. "-1-index.php" comes
  // first: "1" sorts before the "i" of the id without a number, and the "-" after it sorts before
  // the "0" of "-10-".
  fileResponse list = run({.Mode = "trash-list"});
  ASSERT_EQ(error(list), "ok");
  // The directory of notes also lies in .trash but must not be counted as an entry.
  ASSERT_EQ(list.TrashItems.size(), 100u);
  EXPECT_EQ(list.Trash->Items, 100);
  // Same instant: name order.
  EXPECT_EQ(list.TrashItems[0].ID, stamp + "-1-index.php");
  // Thirty days on from 9 March: 22 days reach 31 March, and the other 8 lead to 8 April.
  EXPECT_EQ(list.TrashItems[0].ExpiresAt.RFC3339(), "2026-04-08T14:05:02Z");
}

// One wastebasket is carried through listing, restoring and emptying, so each part depends on what
// the earlier ones left. It starts with six entries: two moved there by the worker and four placed
// by hand.
TEST_F(TrashWorker, OrphansRestoreAndEmpty) {
  // A directory, an orphan with a stamp, one without, one whose note has no name.
  put("site/a/one.txt", "12345");
  put("site/two.txt", "67");
  ASSERT_EQ(::symlink("site", (home + "/sitelink").c_str()), 0);
  fileResponse dirMove = remove("site");
  ASSERT_EQ(error(dirMove), "ok");
  // Files are counted, not directories: one.txt and two.txt make 2, and their 5 and 2 bytes make
  // 7.
  EXPECT_EQ(dirMove.Count, 2);
  EXPECT_EQ(dirMove.Size, 7);
  // "site" has already gone, so the link leads nowhere by now. The move still works because it
  // takes the link itself.
  fileResponse linkMove = remove("sitelink");
  ASSERT_EQ(error(linkMove), "ok");
  // Written straight into .trash without a note, so name and time have to come from the id.
  put(".trash/20260101T000000-3-report.pdf", "pdf");
  put(".trash/stray.txt", "s");
  put(".trash/20260102T000000-noname", "n");
  // A note with an empty name counts as no note: the entry is listed as an orphan under its file
  // name, and the "x" is ignored.
  put(".trash/.kelvra-meta/20260102T000000-noname.json", R"({"id":"x","name":""})");
  ::mkdir((home + "/.trash/20260103T000000-olddir").c_str(), 0755);
  put(".trash/20260103T000000-olddir/f", "1234");

  std::string notes;
  fileResponse list = run({.Mode = "trash-list"}, &notes);
  ASSERT_EQ(error(list), "ok");
  // One line for each item in a single string, so the searches below do not depend on the order
  // and a failure prints the whole list.
  std::string got;
  for (const FileTrashItem& i : list.TrashItems)
    got += base::Sprintf("%s|%s|%s|%v|%d|%d|%s|%v\n", i.ID, i.Name, i.From, i.Dir, i.Size,
                         static_cast<int64_t>(i.Entries), i.DeletedAt.RFC3339(), i.Orphan);
  EXPECT_NE(got.find("20260309T140502-site|site|site|true|7|2|2026-03-09T14:05:02Z|false\n"), std::string::npos) << got;
  // The size 4 is the length of the link's target, "site".
  EXPECT_NE(got.find("20260309T140502-sitelink|sitelink|sitelink|false|4|0|2026-03-09T14:05:02Z|false\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("20260101T000000-3-report.pdf|report.pdf|report.pdf|false|3|0|2026-01-01T00:00:00Z|true\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("20260102T000000-noname|noname|noname|false|1|0|2026-01-02T00:00:00Z|true\n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("20260103T000000-olddir|olddir|olddir|true|4|1|2026-01-03T00:00:00Z|true\n"), std::string::npos)
      << got;
  // This id has no stamp to fix the date, so the comparison stops before that field.
  EXPECT_NE(got.find("stray.txt|stray.txt|stray.txt|false|1|0|"), std::string::npos) << got;
  EXPECT_EQ(list.Trash->Items, 6);
  EXPECT_EQ(notes, "");

  // Restoring: over an existing entry, to the home, into the wastebasket, elsewhere.
  put("site", "a new file in its place");
  // The order of the rows matters. The refused ones have to leave the entry where it is, because a
  // later row restores the same id to "back/again/site". The blanks around the first id are
  // trimmed, or it would fail as unknown instead of as already existing.
  struct Case {
    fileRequest req;
    const char* want;
  } cases[] = {
      {{.ID = " 20260309T140502-site "},
       "already_exists/to: site exists again; rename it first, or put this back somewhere else"},
      {{.To = ".", .ID = "20260309T140502-site"}, "invalid_path/to: name where it should go back to"},
      {{.To = "/", .ID = "20260309T140502-site"}, "invalid_path/to: name where it should go back to"},
      {{.To = ".trash", .ID = "20260309T140502-site"},
       "invalid_path/to: something is put back out of the wastebasket, not into it"},
      {{.To = ".trash/x", .ID = "20260309T140502-site"},
       "invalid_path/to: something is put back out of the wastebasket, not into it"},
      {{.ID = "../site"}, R"(invalid_parameter/id: "../site" is not something in your wastebasket)"},
      {{.ID = "20990101T000000-none"}, "not_found/id: 20990101T000000-none is not in your wastebasket"},
      {{.To = "back/again/site", .ID = "20260309T140502-site"}, "ok"},
      {{.ID = "20260101T000000-3-report.pdf"}, "ok"},
  };
  for (Case& c : cases) {
    c.req.Mode = "trash-restore";
    fileResponse r = run(c.req);
    EXPECT_EQ(error(r), c.want) << c.req.ID << " " << c.req.To;
  }
  // The directories "back" and "back/again" did not exist; restoring made them on the way.
  EXPECT_EQ(testing::ReadFile(home + "/back/again/site/a/one.txt"), "12345");
  EXPECT_EQ(testing::ReadFile(home + "/report.pdf"), "pdf");
  // The note goes with the entry; one left behind would describe something no longer there.
  EXPECT_FALSE(std::filesystem::exists(home + "/.trash/.kelvra-meta/20260309T140502-site.json"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/back").c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value straight
  // back. With a umask of 022 the directory has to be 0755, with 077 it has to be 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // Emptying: one entry, then everything (blanks mean everything).
  fileResponse one = run({.Mode = "trash-empty", .ID = "stray.txt"});
  ASSERT_EQ(error(one), "ok");
  EXPECT_EQ(one.Count, 1);
  // Six entries less the two restored and the one just deleted leave three.
  EXPECT_EQ(one.Trash->Items, 3);
  fileResponse all = run({.Mode = "trash-empty", .ID = "  "});
  ASSERT_EQ(error(all), "ok");
  // The link, "noname" and "olddir" remain. The last holds a file but counts once, so emptying
  // counts entries and not files.
  EXPECT_EQ(all.Count, 3);
  EXPECT_EQ(all.Trash->Items, 0);
  EXPECT_EQ(error(run({.Mode = "trash-empty", .ID = "stray.txt"})), "not_found/id: stray.txt is not in your wastebasket");
  // A symbolic link thrown away went as the link: its target is untouched.
  EXPECT_TRUE(std::filesystem::exists(home + "/back/again/site/two.txt"));
}

// Each step works on what the one before it left, so the rows cannot be reordered. An entry
// exactly as old as the limit stays.
TEST_F(TrashWorker, PurgeTakesOnlyWhatIsStrictlyOlder) {
  // The clock stands at 2026-03-09T14:05:02Z; 30 days back is 2026-02-07T14:05:02Z.
  put(".trash/20260207T140502-edge.txt", "edge");
  // The age comes from the stamp in the id. The file's own time is the moment of the test run and
  // plays no part.
  put(".trash/20260207T140501-older.txt", "older!");
  put(".trash/20260301T000000-new.txt", "new");
  // 0 days means the usual 30: "older!" goes with 6 bytes, and "edge", which lies on the limit,
  // stays. Taken literally, -3 would put the limit in the future and delete both remaining files,
  // so it must take nothing. 29 days move the limit to 8 February and "edge" goes. The huge number
  // must not overflow into a recent date. 5 days reach back to 4 March, and "new" goes.
  const struct {
    int days;
    int count;
    int64_t size;
    int left;
  } steps[] = {{0, 1, 6, 2}, {-3, 0, 0, 2}, {29, 1, 4, 1}, {100000000, 0, 0, 1}, {5, 1, 3, 0}};
  for (const auto& s : steps) {
    std::string notes;
    fileResponse r = run({.Mode = "trash-purge", .Days = s.days}, &notes);
    ASSERT_EQ(error(r), "ok") << s.days;
    EXPECT_EQ(r.Path, ".trash");
    EXPECT_EQ(r.Count, s.count) << s.days;
    EXPECT_EQ(r.Size, s.size) << s.days;
    ASSERT_TRUE(r.Trash) << s.days;
    EXPECT_EQ(r.Trash->Items, s.left) << s.days;
    EXPECT_EQ(notes, "");
  }
}

// A home without .trash is no error in any mode: list, purge and empty all answer with nothing
// found.
TEST_F(TrashWorker, NoWastebasketYet) {
  fileResponse list = run({.Mode = "trash-list"});
  ASSERT_EQ(error(list), "ok");
  EXPECT_TRUE(list.TrashItems.empty());
  fileResponse purge = run({.Mode = "trash-purge"});
  ASSERT_EQ(error(purge), "ok");
  EXPECT_EQ(purge.Count, 0);
  // The summary names the retention even when there is nothing to keep.
  EXPECT_EQ(base::ToJSON(*list.Trash), R"({"items":0,"bytes":0,"retention_days":30})");
  fileResponse all = run({.Mode = "trash-empty"});
  ASSERT_EQ(error(all), "ok");
  EXPECT_EQ(all.Count, 0);
  // A .trash that is a link is never followed.
  ::mkdir((tmp.path() + "/elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), (home + "/.trash").c_str()), 0);
  put("f", "x");
  EXPECT_NE(error(remove("f")), "ok");
  // Both ends are checked: nothing was created through the link, not even a directory for notes,
  // and the file that could not be moved is still in its place.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() + "/elsewhere"));
  EXPECT_EQ(testing::ReadFile(home + "/f"), "x");
}

}  // namespace
}  // namespace kelvra::files
