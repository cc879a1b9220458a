// The release extraction over tar streams made here: names cleaned, links
// checked, other entry types refused, the size limit, and a crafted tree
// whose link would carry later entries out of the release directory.
#include "git/export.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

namespace fs = std::filesystem;

using testing::said;

struct Entry {
  std::string name;
  char type = 'f';  // f file, d directory, l link, h hard link, p pipe
  std::string body;  // a file's content, a link's target
  mode_t perm = 0644;
  int64_t declared = -1;  // a size other than the body's (no data follows)
  bool zeros = false;  // `declared` zero bytes follow as the data
};

// The entries as a tar stream, extracted into dir through a pipe. The
// stream goes in blocks of 1 MiB through a pipe that holds one, so the
// gigabytes of the size cases cost few wake-ups; once the extraction has
// refused the tree, its end is closed and the writer stops there, as git
// does when the deployment stops reading.
base::Result<Exported> extract(const std::vector<Entry>& entries, const std::string& dir) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::thread writer([&, w = p[1]] {
    // A write to the closed pipe fails (EPIPE) instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_per_block(a, 1 << 20);
    archive_write_open_fd(a, w);
    for (const Entry& e : entries) {
      struct archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_perm(ae, e.perm);
      switch (e.type) {
        case 'd': archive_entry_set_filetype(ae, AE_IFDIR); break;
        case 'l': archive_entry_set_filetype(ae, AE_IFLNK); archive_entry_set_symlink(ae, e.body.c_str()); break;
        case 'h': archive_entry_set_filetype(ae, AE_IFREG); archive_entry_set_hardlink(ae, e.body.c_str()); break;
        case 'p': archive_entry_set_filetype(ae, AE_IFIFO); break;
        default:
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_size(ae, e.declared >= 0 ? e.declared : static_cast<int64_t>(e.body.size()));
      }
      archive_write_header(a, ae);
      if (e.type == 'f' && e.declared < 0) archive_write_data(a, e.body.data(), e.body.size());
      if (e.type == 'f' && e.zeros) {
        const std::string block(1 << 20, '\0');
        for (int64_t left = e.declared; left > 0;) {
          const la_ssize_t n = archive_write_data(a, block.data(), size_t(std::min<int64_t>(left, block.size())));
          if (n <= 0) break;
          left -= n;
        }
      }
      archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    ::close(w);
  });
  auto r = extractGitArchive(p[0], dir);
  if (r) {
    char sink[65536];
    while (::read(p[0], sink, sizeof sink) > 0) {}
  }
  ::close(p[0]);
  writer.join();
  return r;
}

// The entry cap counts files and links alike, and is met on both sides:
// 200,000 of them are published, a regular file after them is refused.
TEST(ReleaseExtraction, EntryCapCountsLinksAndHoldsAtItsEdge) {
  std::vector<Entry> entries;
  entries.reserve(kMaxReleaseEntries + 1);
  entries.push_back({.name = "d", .type = 'd'});  // directories are not counted
  for (int64_t i = 0; i + 1 < kMaxReleaseEntries; i++)
    entries.push_back({.name = "l" + std::to_string(i), .type = 'l', .body = "index.html"});
  entries.push_back({.name = "index.html", .body = "hi"});
  // In memory where the machine has it and lets it be written: a disk's file
  // system spends most of this test on its 400,000 links.
  auto stagingDir = [] {
    const bool shm = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = (shm ? "/dev/shm" : fs::temp_directory_path().string()) +
                       "/kelvra-export-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return tmpl;
  };
  {
    const std::string dir = stagingDir();
    auto r = extract(entries, dir);
    fs::remove_all(dir);
    ASSERT_TRUE(r) << said(r.error());
    EXPECT_EQ(r->files, kMaxReleaseEntries);
    EXPECT_EQ(r->bytes, 2);
  }
  entries.push_back({.name = "one-more.html", .body = "x"});
  const std::string dir = stagingDir();
  auto r = extract(entries, dir);
  const bool wrote = fs::exists(dir + "/one-more.html");
  fs::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()), "deploy_too_large/: the tree being published has more than 200000 files");
  EXPECT_FALSE(wrote);
}

// The size cap is met on both sides: a tree of exactly 8 GiB is published
// whole. Its big file is a FIFO made beforehand, which the extraction opens
// as it would the new file and the test drains, so those 8 GiB are never
// stored anywhere. One byte more is refused (in the table below).
TEST(ReleaseExtraction, SizeCapHoldsAtItsEdge) {
  testing::TempDir tmp;
  const std::string staging = tmp.path() + "/rel/.staging";
  fs::create_directories(staging);
  const std::string big = staging + "/big";
  ASSERT_EQ(::mkfifo(big.c_str(), 0600), 0);
  int64_t drained = -1;
  std::thread drain([&] {
    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // Into /dev/null within the kernel: the bytes are counted, never copied out.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    drained = 0;
    for (ssize_t n; (n = ::splice(fd, nullptr, null, nullptr, 1 << 20, 0)) > 0;) drained += n;
    ::close(null);
    ::close(fd);
  });
  auto r = extract({{.name = "index.html", .body = "hi"},
                    {.name = "big", .declared = kMaxReleaseBytes - 2, .zeros = true}},
                   staging);
  // Wakes the drain if the extraction never opened the FIFO (no effect once it did).
  if (const int w = ::open(big.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
  drain.join();
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(r->files, 2);
  EXPECT_EQ(r->bytes, kMaxReleaseBytes);
  EXPECT_EQ(drained, kMaxReleaseBytes - 2);
  EXPECT_EQ(testing::ReadFile(staging + "/index.html"), "hi");
}

TEST(ReleaseExtraction, EntriesAndRefusals) {
  const std::string leavesLink = " is a symbolic link to ";
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string want;  // "files bytes" or a failure's start
  } cases[] = {
      {"empty", {}, "0 0"},
      {"files, an executable, a cleaned name",
       {{.name = "index.html", .body = "hi"}, {.name = "bin/run", .body = "#!/bin/sh\n", .perm = 0750},
        {.name = "../x", .body = "x"}, {.name = "assets", .type = 'd'}},
       "3 13"},
      {"a link inside", {{.name = "assets/logo", .type = 'l', .body = "../img/logo.png"}}, "1 0"},
      {"a link to the top's parent", {{.name = "up", .type = 'l', .body = "../../etc"}},
       "deploy_failed/: up is a symbolic link to ../../etc, which is outside what is being published"},
      {"an absolute link", {{.name = "a/pw", .type = 'l', .body = "/etc/passwd"}},
       "deploy_failed/: a/pw is a symbolic link to /etc/passwd, which is outside"},
      {"a hard link", {{.name = "a", .body = "a"}, {.name = "b", .type = 'h', .body = "a"}},
       "deploy_failed/: b is neither a file, a directory nor a symbolic link, and a published tree holds nothing else"},
      {"a pipe", {{.name = "p", .type = 'p'}}, "deploy_failed/: p is neither a file"},
      {"one byte over 8 GiB", {{.name = "big", .declared = kMaxReleaseBytes + 1}},
       "deploy_too_large/: the tree being published is larger than 8.0 GiB"},
      {"one byte over 8 GiB together", {{.name = "a", .body = "hi"}, {.name = "big", .declared = kMaxReleaseBytes - 1}},
       "deploy_too_large/: the tree being published is larger than 8.0 GiB"},
      // A link inside, then entries under it: lexically inside, through the
      // link outside. Nothing is written through it.
      {"through a link", {{.name = "d", .type = 'd'}, {.name = "d/l", .type = 'l', .body = ".."},
                          {.name = "d/l/l2", .type = 'l', .body = ".."}, {.name = "d/l/l2/escaped", .body = "x"}},
       "deploy_failed/: the repository contains a path that leaves the release directory (d/l/l2)"},
      {"a file over a link", {{.name = "d", .type = 'd'}, {.name = "d/f", .type = 'l', .body = "../g"},
                              {.name = "d/f", .body = "x"}},
       "deploy_failed/: the repository contains a path that leaves the release directory (d/f)"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string staging = tmp.path() + "/rel/.staging";
    fs::create_directories(staging);
    auto r = extract(c.entries, staging);
    std::string got = r ? std::to_string(r->files) + " " + std::to_string(r->bytes) : said(r.error());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    EXPECT_FALSE(fs::exists(tmp.path() + "/rel/escaped")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() + "/escaped")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() + "/g")) << c.what;
    if (c.what.starts_with("files")) {
      struct stat st {};
      ASSERT_EQ(::stat((staging + "/bin/run").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0111u & ~static_cast<mode_t>(0)) << "executable";
      ASSERT_EQ(::stat((staging + "/index.html").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0u);
      EXPECT_EQ(testing::ReadFile(staging + "/x"), "x");
    }
    if (c.what == "a link inside") {
      EXPECT_EQ(fs::read_symlink(staging + "/assets/logo").string(), "../img/logo.png");
    }
  }
}

}  // namespace
}  // namespace kelvra::git
