// The task store at its count bound: 10,000 finished task records, a tenth of
// them with an idempotency record. Times the opening of the store and the
// prune the runner does at the end of every task (nothing to remove, the
// directory scanned), median of 50.
//
//   task_prune_bench [records]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "task/store.hpp"

int main(int argc, char** argv) {
  using namespace kelvra;
  using Clock = std::chrono::steady_clock;
  int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/task-prune-bench-XXXXXX";
  std::string root = mkdtemp(tmpl), dir = root + "/tasks";
  {
    auto store = task::NewStore(dir);
    if (!store) return 1;
    for (int i = 0; i < records; i++) {
      auto t = (*store)->CreateWithDeadline("bench.op", "bench", {{"i", base::Any::Of(int64_t{i})}}, std::nullopt);
      if (!t) return 2;
      for (int n = 0; n < 5; n++) (*store)->Append(t->ID, "info", "a line of the task's log");
      (void)(*store)->Finish(t->ID, base::Any::Of(std::string("ok")), {});
      if (i % 10 == 0) (void)(*store)->Remember("key-" + std::to_string(i), "bench", "bench.op", t->Params, t->ID);
    }
  }
  auto t0 = Clock::now();
  auto store = task::NewStore(dir);
  double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!store) return 3;
  std::vector<double> ms;
  int removed = 0;
  for (int i = 0; i < 50; i++) {
    auto p0 = Clock::now();
    auto n = (*store)->Prune();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
    if (n) removed += *n;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("task store of %d finished records (%d idempotency records): open %.1f ms, prune p50 %.2f ms, max %.2f ms, "
              "%d removed\n",
              records, (records + 9) / 10, open_ms, ms[ms.size() / 2], ms.back(), removed);
  store->reset();
  std::system(("rm -rf " + root).c_str());
  return 0;
}
