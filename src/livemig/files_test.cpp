// The files pass's parsers and its rsync argument list.
#include "livemig/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "livemig/record_testing.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

TEST(FilesParsers, Table) {
  // The number is read after the first colon, with commas or dots between digit groups dropped,
  // and ends at the first other character, so the counts in brackets play no part. No colon or no
  // digits gives 0.
  EXPECT_EQ(firstNumber("Number of files: 1,234 (reg: 1,000, dir: 234)"), 1234);
  EXPECT_EQ(firstNumber("Total file size: 12.345.678 bytes"), 12345678);
  EXPECT_EQ(firstNumber("Number of deleted files: 0"), 0);
  EXPECT_EQ(firstNumber("no colon 12"), 0);
  EXPECT_EQ(firstNumber("x: none"), 0);

  // A bare number counts KiB, as in rsync's notation: 2000 * 1024 = 2048000. Suffixes work in
  // either case and take fractions: 1.5 * 1048576 = 1572864. Zero and negative limits also end up
  // as "0".
  EXPECT_EQ(lftpBWLimit("2000"), "2048000");
  EXPECT_EQ(lftpBWLimit(" 1.5M "), "1572864");
  EXPECT_EQ(lftpBWLimit("10k"), "10240");
  EXPECT_EQ(lftpBWLimit("1G"), "1073741824");
  for (const char* none : {"0", "-5", "fast", "", "M"}) EXPECT_EQ(lftpBWLimit(none), "0") << none;

  // The word is matched by its beginning, so "director" finds "directories". The number has to
  // stand before it: "files 3" gives 0.
  EXPECT_EQ(countBefore("Total: 2 directories, 10 files, 0 symlinks", "file"), 10);
  EXPECT_EQ(countBefore("Total: 2 directories, 10 files, 0 symlinks", "director"), 2);
  EXPECT_EQ(countBefore("files 3", "file"), 0);
  EXPECT_EQ(countBefore("New: x files", "file"), 0);

  // Blank lines at the end are dropped first, but one in the middle still takes one of the n
  // places: of a, "", b, c the last three are "", b and c, hence the leading separator.
  EXPECT_EQ(liveTail("a\n\nb\nc\n \n\n", 3), " | b | c");
  EXPECT_EQ(liveTail("one\n", 3), "one");
  EXPECT_EQ(liveTail("", 3), "");

  EXPECT_EQ(splitLines("a\r\n\n b \n\n"), (std::vector<std::string>{"a", "b"}));

  // Without summary lines the count comes from the "Transferring file" lines, and figures the
  // output never mentions get no key at all, not a zero.
  std::string five;
  for (int i = 0; i < 5; i++) five += "Transferring file `f" + std::to_string(i) + "'\n";
  EXPECT_EQ(parseLFTPStats(five), (std::map<std::string, int64_t>{{"files_transferred", 5}}));
  // No single line here says 4 files were transferred; that figure is added up across lines, while
  // files_seen is simply the 10 of the "Total:" line.
  EXPECT_EQ(parseLFTPStats("Transferring file `a'\nTotal: 2 directories, 10 files, 0 symlinks\nNew: 3 files, 0 "
                           "symlinks\nTransferred: 1 file\nRemoved: 4 files\n"),
            (std::map<std::string, int64_t>{
                {"files_transferred", 4}, {"files_seen", 10}, {"dirs_seen", 2}, {"files_deleted", 4}}));
  // A repeated label overwrites the earlier value, so files_seen ends as 5 and not 1234. The
  // leading blank before "Total transferred file size" does not hide that line.
  EXPECT_EQ(parseRsyncStats("\nNumber of files: 1,234 (reg: 1,000, dir: 234)\nNumber of regular files transferred: 7\n"
                            "Number of deleted files: 2\nTotal file size: 12.345.678 bytes\n"
                            " Total transferred file size: 99 bytes\nNumber of files: 5\n"),
            (std::map<std::string, int64_t>{{"files_seen", 5},
                                            {"files_transferred", 7},
                                            {"files_deleted", 2},
                                            {"bytes_total", 12345678},
                                            {"bytes_transferred", 99}}));

  // What rsync left behind, named once each; a summary line names nothing.
  const std::string out =
      "rsync: [sender] send_files failed to open \"/home/u/a.php\": Permission denied (13)\n"
      "rsync: [sender] opendir \"/home/u/private\" failed: Permission denied (13)\n"
      "file has vanished: \"/home/u/tmp/sess_1\"\n"
      "rsync: [sender] send_files failed to open \"/home/u/a.php\": Permission denied (13)\n"
      "rsync: [receiver] mkstemp \"/proc/self/fd/0/sub/.b.php.Xy12ab\" failed: Permission denied (13)\n"
      "rsync: [generator] recv_generator: mkdir \"/proc/self/fd/0\" failed: File exists (17)\n"
      "Number of regular files transferred: 0\n"
      "rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1338)\n";
  // Five complaints name a file on the source or receiver more than once or through the
  // descriptor: a.php is kept once, and the bare /proc/self/fd/0 becomes the destination itself,
  // without a trailing slash.
  const std::vector<std::string> missed = rsyncNotCopied(out, "/home/w/site");
  // The receiver's names are said below the destination in the home, never
  // by the descriptor rsync wrote through.
  EXPECT_EQ(missed, (std::vector<std::string>{"/home/u/a.php", "/home/u/private", "/home/u/tmp/sess_1",
                                              "/home/w/site/sub/.b.php.Xy12ab", "/home/w/site"}));
  EXPECT_EQ(someNames(missed, 2), "/home/u/a.php, /home/u/private and 3 more");
  // With n equal to the number of names, nothing is left over and the "and <k> more" ending is
  // omitted.
  EXPECT_EQ(someNames(missed, 5),
            "/home/u/a.php, /home/u/private, /home/u/tmp/sess_1, /home/w/site/sub/.b.php.Xy12ab, /home/w/site");
  EXPECT_TRUE(rsyncNotCopied("sent 10 bytes\n", "/home/w/site").empty());

  EXPECT_EQ(exitCode(nullptr), 0);
  EXPECT_EQ(exitCode(base::New("timed out after 2s")), -1);
  // ExitError holds a raw wait status: the exit code sits in the second byte, so 24 << 8 reads as
  // exit 24, while a bare 9 is a signal number and gives -1.
  EXPECT_EQ(exitCode(base::MakeError<sys::ExitError>(24 << 8)), 24);
  EXPECT_EQ(exitCode(base::MakeError<sys::ExitError>(9)), -1);  // killed by a signal
}

TEST(FilesRsync, ArgumentsInOrder) {
  state::Account a{.Username = "web1"};
  imports::importSSH ssh{.Target = "u@old.example", .Port = 2222, .Identity = "/k"};
  liveFilesJob j{.Source = "/home/u/public_html", .Dest = "/home/web1/x", .Pass = "final", .BWLimit = "fast",
                 .Hardlinks = true, .Compress = true, .Delete = true, .Excludes = {"*.log", "cache/"}, .DryRun = true};
  auto args = rsyncArgs(j, a, ssh, true, "/d");
  ASSERT_TRUE(args) << args.error().Message();
  // The whole list is compared, so a moved argument fails too. The destination comes from the
  // `dest` parameter, not job.Dest, and "fast" reaches rsync unchecked. Excluding the partial
  // directory keeps --delete-delay from removing it. The slash after the source makes rsync copy
  // the directory's contents, not the directory itself.
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "-a", "--sparse", "--no-devices", "--no-specials", "--partial-dir=.kelvra-rsync-partial",
                       "--info=stats2,progress0", "--chown=web1:web1", "-H", "-z", "--bwlimit=fast", "--dry-run",
                       "--delete-delay", "--exclude=*.log", "--exclude=cache/", "--exclude=.kelvra-rsync-partial",
                       "-e", ssh.rsyncShell(), "--rsync-path=sudo -n rsync", "u@old.example:/home/u/public_html/",
                       "/d/"}));
  j.Source += "/";
  // A source that already ends in a slash gets no second one. Without sudo there is no
  // --rsync-path, which moves the source from index 18 to 17.
  EXPECT_EQ((*rsyncArgs(j, a, ssh, false, "/d")).at(17), "u@old.example:/home/u/public_html/");
  // Delete is still set from the job above, so changing the pass alone must turn the valid list
  // into an error; the flag is not silently dropped.
  for (const char* pass : {"initial", "delta"}) {
    j.Pass = pass;
    auto refused = rsyncArgs(j, a, ssh, false, "/d");
    ASSERT_FALSE(refused);
    EXPECT_EQ(failureCode(refused.error()), "invalid_parameter");
    EXPECT_EQ(refused.error().Message(),
              "--delete is only allowed on the final pass: on a delta it would remove whatever was created on this "
              "node since the last one");
  }
}

TEST(FilesPartial, OnlyAPartialDirectoryWithSomethingInIt) {
  kelvra::testing::TempDir t;
  namespace fs = std::filesystem;
  // The partial directory lies one level down, so finding it takes a descent into the tree. While
  // empty it does not count as data to resume.
  fs::create_directories(t.path() + "/a/.kelvra-rsync-partial");
  EXPECT_FALSE(hasPartialData(t.path()));
  kelvra::testing::WriteFile(t.path() + "/a/.kelvra-rsync-partial/big.iso", "x");
  EXPECT_TRUE(hasPartialData(t.path()));
  // A directory that does not exist is answered with false.
  EXPECT_FALSE(hasPartialData(t.path() + "/missing"));
}

}  // namespace
}  // namespace kelvra::livemig
