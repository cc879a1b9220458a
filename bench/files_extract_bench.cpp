// Archives in an account's home through real `su -l` file workers in a
// private node (tmpfs over /home): extraction of a zip and a tar.gz of
// 100,000 small files (1,000 directories of 100) against `unzip -q` and
// `tar -xzf` of the same archive as root, and compression of the same tree
// against `zip -qr` and `tar -czf`. Best of three runs each; the ratio is
// ours over the tool's.
//
//   build-bench/bench/files_extract_bench [files, default 100000]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/fmt.hpp"
#include "files/worker.hpp"
#include "files_node.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "kvbench3";
constexpr int kUid = 4393;
const std::string kHome = std::string("/home/") + kUser;

int fail(const std::string& what) {
  std::fprintf(stderr, "files_extract_bench: %s\n", what.c_str());
  return 1;
}

bool sh(const std::string& script) {
  sys::Completed done = sys::Execute({.program = "sh", .args = {"-c", script}});
  if (done.err) std::fprintf(stderr, "files_extract_bench: %s: %s\n", script.c_str(), done.err.Message().c_str());
  return !done.err;
}

// The best of three runs of `run` (seconds), `reset` before each.
double best(const std::function<bool()>& reset, const std::function<bool()>& run) {
  double out = 1e18;
  for (int i = 0; i < 3; i++) {
    if (!reset()) return -1;
    auto t0 = Clock::now();
    if (!run()) return -1;
    out = std::min(out, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return out;
}

bool worker(const files::fileRequest& req) {
  auto r = files::runFileWorker(nullptr, state::Account{.Username = kUser}, req, nullptr);
  if (!r) std::fprintf(stderr, "files_extract_bench: %s: %s\n", req.Mode.c_str(), r.error().Message().c_str());
  return static_cast<bool>(r);
}

files::fileRequest request(std::string mode) {
  return {.Mode = std::move(mode), .Account = kUser, .Home = kHome};
}

}  // namespace

int main(int argc, char** argv) {
  if (int served = bench::servedAsFileWorker(argc, argv); served >= 0) return served;
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string reason;
  if (!bench::privateAccount(kUser, kUid, reason)) return fail(reason);
  // The tree: directories of 100 files of 200 bytes each.
  const int dirs = (count + 99) / 100;
  std::string content(200, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  const std::string tree = kHome + "/tree";
  ::mkdir(tree.c_str(), 0755);
  for (int d = 1; d <= dirs; d++) {
    const std::string dir = base::Sprintf("%s/d%d", tree, d);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 1; f <= 100; f++) testing::WriteFile(base::Sprintf("%s/f%d", dir, f), content);
  }
  const std::string out = kHome + "/out";
  auto clean = [&] { return sh("rm -rf " + out + " " + kHome + "/new.zip " + kHome + "/new.tgz"); };
  auto owned = [&] { return clean() && sh("chown -R " + std::string(kUser) + " " + kHome); };
  if (!owned()) return fail("chown");

  double zipTool = best(clean, [&] { return sh("cd " + kHome + " && zip -qr new.zip tree"); });
  double tarTool = best(clean, [&] { return sh("cd " + kHome + " && tar -czf new.tgz tree"); });
  auto compress = [&](const char* to, const char* format) {
    files::fileRequest q = request("compress");
    q.Paths = {"tree"};
    q.To = to;
    q.Format = format;
    return worker(q);
  };
  double zipOurs = best(owned, [&] { return compress("new.zip", "zip"); });
  double tarOurs = best(owned, [&] { return compress("new.tgz", "tar.gz"); });
  // The archives to extract: written by the tools.
  if (!sh("cd " + kHome + " && zip -qr tree.zip tree && tar -czf tree.tar.gz tree && chown " + kUser + " tree.*"))
    return fail("cannot write the archives");
  auto fresh = [&] { return sh("rm -rf " + out + " && mkdir " + out + " && chown " + kUser + " " + out); };
  double unzipTool = best(fresh, [&] { return sh("unzip -q " + kHome + "/tree.zip -d " + out); });
  double untarTool = best(fresh, [&] { return sh("tar -xzf " + kHome + "/tree.tar.gz -C " + out); });
  auto extract = [&](const char* path) {
    files::fileRequest q = request("extract");
    q.Path = path;
    q.To = "out";
    return worker(q);
  };
  double unzipOurs = best(fresh, [&] { return extract("tree.zip"); });
  double untarOurs = best(fresh, [&] { return extract("tree.tar.gz"); });
  if (zipTool < 0 || tarTool < 0 || zipOurs < 0 || tarOurs < 0 || unzipTool < 0 || untarTool < 0 || unzipOurs < 0 ||
      untarOurs < 0)
    return fail("a run failed");
  std::printf("%d files in %d directories, best of 3\n", dirs * 100, dirs);
  std::printf("extract zip:     files.extract %6.2f s   unzip -q   %6.2f s   ratio %.2f\n", unzipOurs, unzipTool,
              unzipOurs / unzipTool);
  std::printf("extract tar.gz:  files.extract %6.2f s   tar -xzf   %6.2f s   ratio %.2f\n", untarOurs, untarTool,
              untarOurs / untarTool);
  std::printf("compress zip:    files.compress %5.2f s   zip -qr    %6.2f s   ratio %.2f\n", zipOurs, zipTool,
              zipOurs / zipTool);
  std::printf("compress tar.gz: files.compress %5.2f s   tar -czf   %6.2f s   ratio %.2f\n", tarOurs, tarTool,
              tarOurs / tarTool);
  return 0;
}
