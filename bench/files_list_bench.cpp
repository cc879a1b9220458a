// files.list of a 5,000-entry directory through a real `su -l` worker in a
// private node (a mount namespace with copies of the user database and tmpfs
// over /home, /etc/kelvra, /run/kelvra and /sys/fs/cgroup), against `ls -ln`
// of the same directory and against one worker launch alone. The aim: at
// most 1.5 times `ls -ln` plus one launch. Runs as root; this program is
// also the worker it starts.
//
//   build/bench/files_list_bench [runs, default 30]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "files/ops.hpp"
#include "files/worker.hpp"
#include "sys/process.hpp"
#include "files_node.hpp"
#include "testsupport/testsupport.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "kvbench2";
constexpr int kUid = 4392;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "files_list_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = bench::servedAsFileWorker(argc, argv); served >= 0) return served;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::string reason;
  if (!bench::privateAccount(kUser, kUid, reason)) return fail(reason);
  const std::string home = std::string("/home/") + kUser, dir = home + "/big";
  ::mkdir(dir.c_str(), 0755);
  (void)!::chown(dir.c_str(), kUid, kUid);
  for (int i = 0; i < 5000; i++) {
    std::string f = base::Sprintf("%s/File-%04d.php", dir, static_cast<int64_t>(i));
    testing::WriteFile(f, "<?php\n");
    (void)!::chown(f.c_str(), kUid, kUid);
  }

  std::vector<double> list, ls, launch;
  opreg::Ctx ctx;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    auto r = files::filesList(ctx, {.Account = kUser, .Path = "big"});
    list.push_back(ms(Clock::now() - t0));
    if (!r || r->Entries.size() != 5000) return fail("files.list: " + (r ? std::string("wrong count") : r.error().Message()));

    t0 = Clock::now();
    sys::Completed done = sys::Execute({.program = "sh", .args = {"-c", "ls -ln " + dir + " >/dev/null"}});
    ls.push_back(ms(Clock::now() - t0));
    if (done.err) return fail("ls: " + done.err.Message());

    // One launch: a worker that answers at once (an unknown mode).
    t0 = Clock::now();
    (void)files::runFileWorker(nullptr, state::Account{.Username = kUser},
                               {.Mode = "none", .Account = kUser, .Home = home}, nullptr);
    launch.push_back(ms(Clock::now() - t0));
  }
  const double l = median(list), base = median(ls), w = median(launch);
  std::printf("files.list of 5000 entries, median of %d: %.1f ms; ls -ln %.1f ms; one worker launch %.1f ms\n", runs, l,
              base, w);
  std::printf("files.list less one launch: %.1f ms = %.2fx ls -ln (aim: at most 1.5x)\n", l - w, (l - w) / base);
  return 0;
}
