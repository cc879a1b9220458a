// Listing the items of a large account archive: the home level and the
// sizes of every mailbox, as backup.items without a path measures them
// (childrenOf, then measureSubtrees of every maildir in one more pass),
// against measuring each maildir with a pass of its own.
//   archive_items_bench [--full | mailboxes [entries]]
// Writes an archive of 100 mailboxes and 300,000 entries (default; --full:
// 500 mailboxes, whose pass per mailbox takes about four minutes here) with
// the archive writer into a temporary file; prints the passes over the
// headers each way took and the wall time: the best of three runs after one
// warm-up for the listing, one run of the pass per mailbox (it is slow).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/extract.hpp"
#include "archive/items.hpp"
#include "archive/tar.hpp"

using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double best(F&& run, int runs = 4) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    run();
    if (i > 0 || runs == 1) b = std::min(b, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra::archive;
  const bool full = argc > 1 && std::string(argv[1]) == "--full";
  const long boxes = full ? 500 : argc > 1 ? std::max(1L, std::atol(argv[1])) : 100;
  const long entries = !full && argc > 2 ? std::max(boxes, std::atol(argv[2])) : 300000;
  char tmpl[] = "/var/tmp/archive-items-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string tar = std::string(tmpl) + "/a.tar";
  const int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto w = tarBuilder::Open(fd);
  if (!w) return 1;
  std::vector<std::string> maildirs;
  for (long b = 0; b < boxes; ++b) maildirs.push_back("mail/bench.test/u" + std::to_string(b));
  const std::string body(512, 'm');
  for (long i = 0; i < entries; ++i) {
    const std::string name = i % 10 == 0 ? "home/public_html/f" + std::to_string(i)
                                         : maildirs[i % boxes] + "/cur/" + std::to_string(i);
    if (kelvra::base::Error err = (*w)->addBytes(name, 0600, body)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  if ((*w)->Close()) return 1;
  ::close(fd);

  int64_t passes = 0;
  const double together = best([&] {
    const int64_t before = archiveScans();
    auto kids = childrenOf(tar, "home");
    auto sizes = measureSubtrees(tar, maildirs);
    if (!kids || !sizes) std::fprintf(stderr, "listing failed\n");
    passes = archiveScans() - before;
  });
  int64_t each = 0;
  const double apart = best([&] {
    const int64_t before = archiveScans();
    (void)childrenOf(tar, "home");
    for (const std::string& m : maildirs) (void)measureSubtree(tar, m);
    each = archiveScans() - before;
  }, 1);
  std::printf("%ld mailboxes, %ld entries\n", boxes, entries);
  std::printf("  one pass for all sizes   %6.3f s  %ld passes\n", together, static_cast<long>(passes));
  std::printf("  one pass per mailbox     %6.3f s  %ld passes  ratio %.1f\n", apart, static_cast<long>(each),
              apart / together);
  std::filesystem::remove_all(tmpl);
  return 0;
}
