// annotateSchedule of a schedule that never matches ("0 0 31 2 *", a
// whole year walked), and of a common one.
//   cron_schedule_bench
#include <chrono>
#include <cstdio>

#include "account/cron.hpp"

int main() {
  using namespace kelvra::account;
  for (const char* expr : {"0 0 31 2 *", "*/5 * * * *"}) {
    const int n = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
      CronJob j{.Schedule = expr};
      annotateSchedule(j);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("annotateSchedule(%s): %.0f per second\n", expr, n / took.count());
  }
}
