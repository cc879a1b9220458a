#include "state/list.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvra::state {

base::Result<void> LoadNamedInto(const std::string& dir, std::string_view name, std::string_view missing, void* record,
                                 const base::TypeDesc* type) {
  if (!CheckName("record", name)) return base::Fail(NotFound(missing, name));
  auto r = loadYAML(dir + "/" + std::string(name) + ".yaml", record, type);
  if (!r && IsMissing(r.error())) return base::Fail(NotFound(missing, name));
  return r;
}

base::Result<void> LoadEach(size_t n, const std::function<base::Result<void>(size_t)>& job, size_t per_worker) {
  // A thread costs tens of microseconds to start: one per `per_worker`
  // jobs, and no more than 8, the rest of the machine being busy with other
  // work.
  constexpr size_t kMaxWorkers = 8;
  per_worker = std::max<size_t>(per_worker, 1);
  const size_t workers = std::min({kMaxWorkers, size_t(std::max(1u, std::thread::hardware_concurrency())),
                                   (n + per_worker - 1) / per_worker});
  if (workers <= 1) {
    for (size_t i = 0; i < n; i++)
      if (auto r = job(i); !r) return r;
    return base::Ok();
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards the three below
  size_t failedAt = n;
  base::Error failure;
  std::exception_ptr thrown;
  auto work = [&] {
    for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) {
      base::Result<void> r;
      std::exception_ptr e;
      try {
        r = job(i);
      } catch (...) {
        e = std::current_exception();
      }
      if (r && !e) continue;
      // Every index below i was started before it, so the lowest failure is
      // among those found once the others have finished.
      failed = true;
      std::lock_guard lock(mu);
      if (i < failedAt) {
        failedAt = i;
        failure = r ? base::Error() : r.error();
        thrown = e;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; w++) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started, this one among them, do the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
  if (failedAt < n) return base::Fail(failure);
  return base::Ok();
}

}  // namespace kelvra::state
