// The file worker end to end: real `su -l` workers for a test account in a
// private node (a mount namespace with copies of the user database and
// tmpfs over /home, /etc/kelvra, /run/kelvra and /sys/fs/cgroup).
//
// Measures the latency of one worker call (a download of a 4 KiB file; p50
// and p99, and the share of it that `su` and PAM take alone) and the
// throughput of a large download and upload through the worker's pipes
// against `cat file >/dev/null` of the same file. Runs as root; this program
// is also the worker it starts.
//
//   build/bench/files_worker_bench [MiB for the transfers, default 1024] [calls, default 60]
#include <fcntl.h>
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
#include "files/worker.hpp"
#include "sys/process.hpp"
#include "files_node.hpp"
#include "testsupport/testsupport.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "kvbench1";
constexpr int kUid = 4391;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

files::fileRequest request(const std::string& mode, const std::string& path) {
  return {.Mode = mode, .Account = kUser, .Home = std::string("/home/") + kUser, .Path = path};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "files_worker_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = bench::servedAsFileWorker(argc, argv); served >= 0) return served;
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 60;
  std::string reason;
  if (!bench::privateAccount(kUser, kUid, reason)) return fail(reason);
  const std::string home = std::string("/home/") + kUser;
  testing::WriteFile(home + "/small.bin", std::string(4096, 's'));
  (void)!::chown((home + "/small.bin").c_str(), kUid, kUid);
  // The large file is sparse: the measure is the pipes, not the memory.
  const std::string big = home + "/big.bin";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) return fail("cannot make " + big);
    ::close(fd);
    (void)!::chown(big.c_str(), kUid, kUid);
  }
  const state::Account account{.Username = kUser};
  auto drop = [](const files::fileResponse&) -> base::Result<files::StreamSink> {
    return files::StreamSink([](std::string_view) { return base::Error{}; });
  };

  // su and PAM alone, then whole worker calls.
  std::vector<double> suOnly, call;
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    sys::Completed done = sys::Execute({.program = "su", .args = {"-s", "/bin/sh", "-l", kUser, "-c", "exec true"}});
    suOnly.push_back(ms(Clock::now() - t0));
    if (done.err) return fail("su: " + done.err.Message());
  }
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    auto r = files::runFileWorker(nullptr, account, request("download", "small.bin"), drop);
    call.push_back(ms(Clock::now() - t0));
    if (!r) return fail("download: " + r.error().Message());
  }
  std::printf("one worker call (download of 4 KiB), %d calls: p50 %.1f ms, p99 %.1f ms\n", calls, pct(call, 0.5),
              pct(call, 0.99));
  std::printf("su -l alone: p50 %.1f ms (%.0f%% of a call)\n", pct(suOnly, 0.5),
              100 * pct(suOnly, 0.5) / pct(call, 0.5));

  const double bytes = static_cast<double>(mib) * (1 << 20);
  auto rate = [&](Clock::duration d) { return bytes / 1e9 / std::chrono::duration<double>(d).count(); };

  auto t0 = Clock::now();
  sys::Completed cat = sys::Execute({.program = "sh", .args = {"-c", "cat " + big + " >/dev/null"}});
  if (cat.err) return fail("cat: " + cat.err.Message());
  auto catTime = Clock::now() - t0;

  t0 = Clock::now();
  int64_t got = 0;
  auto r = files::runFileWorker(nullptr, account, request("download", "big.bin"),
                                [&](const files::fileResponse&) -> base::Result<files::StreamSink> {
                                  return files::StreamSink([&](std::string_view d) {
                                    got += static_cast<int64_t>(d.size());
                                    return base::Error{};
                                  });
                                });
  auto downTime = Clock::now() - t0;
  if (!r || got != static_cast<int64_t>(bytes)) return fail("large download failed");

  // The upload's body comes from memory, a MiB at a time.
  static char chunk[1 << 20];
  int64_t left = static_cast<int64_t>(bytes);
  files::Payload body = [&](char* b, size_t n) -> base::Result<size_t> {
    size_t take = std::min<size_t>({n, sizeof chunk, static_cast<size_t>(left)});
    std::memcpy(b, chunk, take);
    left -= static_cast<int64_t>(take);
    return take;
  };
  files::fileRequest up = request("upload", "up.bin");
  t0 = Clock::now();
  auto u = files::runFileWorker(nullptr, account, up, body, files::StreamConsumer());
  auto upTime = Clock::now() - t0;
  ::unlink((home + "/up.bin").c_str());
  if (!u || u->Size != static_cast<int64_t>(bytes)) return fail("large upload failed");

  std::printf("%ld MiB: cat >/dev/null %.2f GB/s, download through the worker %.2f GB/s, upload %.2f GB/s\n", mib,
              rate(catTime), rate(downTime), rate(upTime));
  return 0;
}
