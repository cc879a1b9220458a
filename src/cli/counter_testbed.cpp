// A test-bed mutation for lock contention: `tb count` adds one to the counter
// file <root>/counter under the node write lock. It marks its critical section
// with <root>/counter.busy created exclusively, so a second holder at the same
// moment fails ("overlap") instead of losing an increment silently. Registered
// with the other command-line test ops (KELVCTL_TESTBED_CLI set).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::cli {

namespace {

struct CountParams {
  int64_t SleepMS = 0;
};
KV_RECORD(CountParams, KV_FIELD(SleepMS, R"(json:"sleep_ms" cli:"sleep-ms")"));

struct Counted {
  int64_t Count = 0;
};
KV_RECORD(Counted, KV_FIELD(Count, R"(json:"count")"));

base::Result<Counted> count(opreg::Ctx&, const CountParams& p) {
  const std::string root = paths::Root();
  if (root.empty() || root == "/") return base::Fail(base::New("KELVCTL_TESTBED_ROOT is not set"));
  const std::string busy = root + "/counter.busy", file = root + "/counter";
  int marker = ::open(busy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (marker < 0) return base::Fail(base::Errorf("overlap: %s exists", busy));
  ::close(marker);
  int64_t n = 0;
  if (FILE* f = std::fopen(file.c_str(), "re")) {
    if (std::fscanf(f, "%ld", &n) != 1) n = 0;
    std::fclose(f);
  }
  if (p.SleepMS > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.SleepMS));
  std::string text = std::to_string(++n) + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return base::Fail(base::Errorf("write %s failed", file));
  ::close(fd);
  ::unlink(busy.c_str());
  return Counted{n};
}

void registerCounter() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<CountParams, Counted>({.Name = "testbed.cli.count", .Summary = "Adds one to a counter file",
                                         .Method = "POST", .Path = "/v1/testbed/cli/count", .CLI = "tb count",
                                         .Mutates = true},
                                        count);
}

const opreg::TestbedRegistration counterReg("cli-counter", registerCounter);

}  // namespace

}  // namespace kelvra::cli
