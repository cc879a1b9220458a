// The append-only probe against restic's own rest-server, which Debian 12
// does not ship: Debian 13's restic-rest-server 0.13 in a trixie bed, in
// append-only mode and without it, each a transient unit of the bed's
// systemd. The probe runs here, on a thread that has entered the bed's
// network namespace, so it reaches the servers on the bed's loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "backup/appendonly.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::backup {
namespace {

// The probe of `endpoint`, from inside the bed's network.
AppendOnlyVerdict probeInBed(const testing::Bed& bed, const std::string& endpoint) {
  AppendOnlyVerdict v{"", {.Text = "the probe thread did not run"}};
  std::thread t([&] {
    const std::string ns = "/proc/" + std::to_string(bed.Leader()) + "/ns/net";
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      v.msg.Text = "cannot enter " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    v = probeAppendOnlyWith({}, {.Target = "rest", .Endpoint = endpoint, .Repo = "web1"});
  });
  t.join();
  return v;
}

TEST(AppendOnlyRestServer, Debian13RestServerWithAndWithoutAppendOnly) {
  testing::Bed bed("trixie");
  testing::BedResult up = bed.Sh(
      "set -e; command -v restic-rest-server >/dev/null\n"
      "mkdir -p /srv/ao /srv/open\n"
      "systemd-run --unit kb-rest-ao restic-rest-server --path /srv/ao --listen 127.0.0.1:8000 --no-auth --append-only\n"
      "systemd-run --unit kb-rest-open restic-rest-server --path /srv/open --listen 127.0.0.1:8001 --no-auth\n"
      "for i in $(seq 100); do\n"
      "  curl -s -o /dev/null http://127.0.0.1:8000/ && curl -s -o /dev/null http://127.0.0.1:8001/ && exit 0\n"
      "  sleep 0.1\n"
      "done; exit 1\n");
  ASSERT_EQ(up.status, 0) << up.out << up.err << bed.Diagnose("kb-rest-ao.service")
                          << bed.Diagnose("kb-rest-open.service");
  // The two answers the verdict rests on, as the server gives them.
  testing::BedResult codes = bed.Sh(
      "b=/web1/data/$(printf '0%.0s' $(seq 64))\n"
      "for port in 8000 8001; do\n"
      "  curl -s -o /dev/null -w '%{http_code} ' -I http://127.0.0.1:$port$b\n"
      "  curl -s -o /dev/null -w '%{http_code}\\n' -X DELETE http://127.0.0.1:$port$b\n"
      "done\n");
  EXPECT_EQ(codes.out, "404 403\n404 200\n") << codes.err;

  AppendOnlyVerdict on = probeInBed(bed, "http://127.0.0.1:8000");
  EXPECT_EQ(on.verdict, "on") << on.msg.Text;
  EXPECT_EQ(on.msg.Text, "http://127.0.0.1:8000/web1 refuses deletes (rest-server --append-only)");
  AppendOnlyVerdict off = probeInBed(bed, "http://127.0.0.1:8001");
  EXPECT_EQ(off.verdict, "off") << off.msg.Text;
  EXPECT_EQ(off.msg.Key, "check.detail.appendonly-accepts-deletes");
}

}  // namespace
}  // namespace kelvra::backup
