// The release export of a 100,000-file commit (git archive's tar stream
// written beneath a staging directory, every entry descriptor-relative)
// against `git archive <commit> | tar -x -C <dir>` of the same commit, both
// into tmpfs (/dev/shm). The aim: at most 1.3 times the pipeline.
//
//   build-bench/bench/git_export_bench [runs, default 3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "git/export.hpp"
#include "git/worker.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 100000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char tmpl[] = "/dev/shm/kelvra-git-export-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, repo = dir + "/repo";
  // One commit of 100,000 small files in 1,000 directories, made by
  // fast-import.
  std::string stream = "commit refs/heads/main\ncommitter Bench <b@example.com> 0 +0000\ndata 5\nbench\n";
  for (int i = 0; i < kFiles; i++) {
    std::string body = base::Sprintf("file %d of the release\n", static_cast<int64_t>(i));
    stream += base::Sprintf("M %s inline d%d/f%d.txt\ndata %d\n%s\n", i % 97 == 0 ? "755" : "644",
                            static_cast<int64_t>(i % 1000), static_cast<int64_t>(i), static_cast<int64_t>(body.size()),
                            body);
  }
  run("git init -q --bare " + repo);
  sys::Completed imported = sys::Execute(sys::Command{.program = "git", .args = {"-C", repo, "fast-import", "--quiet"},
                                                      .input = stream, .err = sys::Stream::Capture});
  if (imported.err) {
    std::fprintf(stderr, "fast-import: %s\n", imported.errout.c_str());
    return 1;
  }
  const std::string commit = sys::Output("git", {"-C", repo, "rev-parse", "main"}).text.substr(0, 40);
  const std::vector<std::string> env = git::gitEnv(dir, "bench");

  std::vector<double> ours, pipeline;
  int64_t files = 0;
  for (int r = 0; r < runs; r++) {
    const std::string a = dir + "/ours" + std::to_string(r), b = dir + "/tar" + std::to_string(r);
    run("mkdir " + a + " " + b);
    auto t0 = Clock::now();
    auto got = git::exportTree(repo, env, commit, a);
    ours.push_back(ms(Clock::now() - t0));
    if (!got) {
      std::fprintf(stderr, "exportTree: %s\n", got.error().Message().c_str());
      return 1;
    }
    files = got->files;
    t0 = Clock::now();
    run("git -C " + repo + " archive --format=tar " + commit + " | tar -x -C " + b);
    pipeline.push_back(ms(Clock::now() - t0));
    run("rm -rf " + a + " " + b);
  }
  run("rm -rf " + dir);
  std::printf("git_export: %d files, %d runs into tmpfs\n", static_cast<int>(files), runs);
  std::printf("exportTree                         median %8.1f ms  best %8.1f ms\n", median(ours),
              *std::min_element(ours.begin(), ours.end()));
  std::printf("git archive | tar -x               median %8.1f ms  best %8.1f ms\n", median(pipeline),
              *std::min_element(pipeline.begin(), pipeline.end()));
  std::printf("ratio (median)                     %.2f (aim: at most 1.30)\n", median(ours) / median(pipeline));
  return 0;
}
