// annotateSchedule of a schedule that never matches ("0 0 31 2 *", a
// whole year walked), and of a common one; then what cron.list does with
// an account's crontab of 100 managed jobs on the never-matching schedule
// (parse with every job annotated, the text and the JSON of the list),
// without the crontab command itself.
//   cron_schedule_bench
#include <chrono>
#include <cstdio>

#include "account/cron.hpp"
#include "account/cron_ops.hpp"
#include "base/json.hpp"

int main() {
  using namespace kelvra::account;
  using Clock = std::chrono::steady_clock;
  for (const char* expr : {"0 0 31 2 *", "*/5 * * * *"}) {
    const int n = 2000;
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
      CronJob j{.Schedule = expr};
      annotateSchedule(j);
    }
    std::chrono::duration<double> took = Clock::now() - start;
    std::printf("annotateSchedule(%s): %.0f per second\n", expr, n / took.count());
  }

  cronFile f;
  for (int i = 0; i < 100; i++) {
    CronJob j{.Schedule = "0 0 31 2 *", .Kind = "command", .Command = "echo " + std::to_string(i), .Mail = "errors",
              .Enabled = true, .Managed = true};
    j.ID = cronJobID(j.Schedule, j.Kind, cronPayload(j));
    f.Jobs.push_back(j);
  }
  const std::string text = renderCrontab(f, "alice");
  const int rounds = 10;
  auto start = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < rounds; i++) {
    cronFile back = parseCrontab(text);
    CronList list{.Account = "alice", .Available = true, .Jobs = std::move(back.Jobs)};
    bytes += list.Text().size() + kelvra::base::MarshalJSON(kelvra::base::RefOf(list)).size();
  }
  std::chrono::duration<double> took = Clock::now() - start;
  std::printf("cron.list of 100 jobs on \"0 0 31 2 *\": %.1f ms each (%zu bytes)\n", took.count() * 1000 / rounds,
              bytes / rounds);
}
