// A task that logs 20,000 lines through the runner: wall time and bytes the
// process wrote (/proc/self/io).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "opreg/registry.hpp"
#include "task/runner.hpp"

namespace {

struct LinesParams {
  int64_t N = 0;
};
KV_RECORD(LinesParams, KV_FIELD(N, R"(json:"n")"));
struct LinesResult {
  int64_t N = 0;
};
KV_RECORD(LinesResult, KV_FIELD(N, R"(json:"n")"));

// Each line of /proc/self/io is a name, a colon and a number, so the key is read with its colon
// and compared that way. Gives -1 when the file can't be read or has no such field.
long long ioField(const char* name) {
  std::ifstream f("/proc/self/io");
  std::string key;
  long long v = 0;
  while (f >> key >> v)
    if (key == std::string(name) + ":") return v;
  return -1;
}

}  // namespace

int main() {
  using namespace kelvra;
  opreg::Register<LinesParams, LinesResult>(
      {.Name = "bench.lines", .Summary = "Log n lines", .Method = "POST", .Path = "/v1/bench/lines", .Mutates = true},
      [](opreg::Ctx& c, const LinesParams& p) -> base::Result<LinesResult> {
        // Lines are numbered from 1 to N; an N of zero or less logs nothing and still succeeds.
        for (int64_t i = 0; i < p.N; i++) c.Logf("copied file %d of the site's document root into place", i + 1);
        return LinesResult{p.N};
      });
  char tmpl[] = "/tmp/task-log-bench-XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/tasks";
  auto store = task::NewStore(dir);
  if (!store) return 1;
  task::Runner runner(**store);
  runner.Start(base::Context::Background());
  // The counters cover the whole process, so they are read after the store and runner are set up,
  // leaving that cost out of the differences.
  long long wchar0 = ioField("wchar"), wb0 = ioField("write_bytes");
  auto t0 = std::chrono::steady_clock::now();
  auto s = runner.SubmitWith(*opreg::Lookup("bench.lines"), base::Any::Of(LinesParams{20000}), "bench", {}, "");
  if (!s) return 2;
  auto end = (*store)->Wait(s->task.ID, base::Duration(600 * base::Duration::Second));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // wchar counts bytes passed to write calls, write_bytes those bound for storage, so a /tmp in
  // memory can leave the second near zero.
  long long wchar = ioField("wchar") - wchar0, wb = ioField("write_bytes") - wb0;
  std::printf("task log of 20000 lines: state %s, %.3f s wall, %.1f MB written (wchar), %.1f MB to storage (write_bytes)\n",
              end->State.c_str(), secs, wchar / 1e6, wb / 1e6);
  // Dropping the six characters of "/tasks" leaves the mkdtemp directory, so both go.
  std::system(("rm -rf " + dir.substr(0, dir.size() - 6)).c_str());
  return 0;
}
