// Terminal sessions end to end: the stream routes served over a socket pair,
// root's shell on a pseudo-terminal. Measures keystroke-to-echo round trips
// and bulk output throughput. Runs as root; root's profile is kept out with a
// private mount namespace and an empty tmpfs over /root.
//
//   build/bench/stream_term_bench [MiB of output, default 200]
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "http/server.hpp"
#include "stream/routes.hpp"
#include "stream/shell.hpp"
#include "stream/stream_testing.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 200;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "stream_term_bench: needs root\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/root", "tmpfs", 0, "mode=700") != 0) {
    std::perror("stream_term_bench: private /root");
    return 1;
  }
  api::Handler h;
  h.MountStreams = stream::Mount(&h, {.Shell = stream::NewShellService()});
  auto router = std::move(*h.Mux());
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  std::thread server([&] { http::ServeConn(std::make_shared<http::FdStream>(sv[1]), router->AsHandler()); });
  stream::testing::Client c(sv[0]);
  c.Send("POST /v1/shell?cols=200&rows=50 HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n");
  c.ReadHead();
  c.SendFrame(stream::FrameData, "echo READY-$((1+1))\n");
  if (!c.WaitFor("READY-2")) {
    std::fprintf(stderr, "no shell\n");
    return 1;
  }
  while (c.Pump(200)) {
  }

  // Keystroke to echo: one letter per frame, waiting for it to come back.
  std::vector<double> us;
  for (int i = 0; i < 500; i++) {
    if (i % 50 == 49) {  // keep the line short: Ctrl-U, and wait for the redraw
      c.SendFrame(stream::FrameData, "\x15");
      while (c.Pump(50)) {
      }
    }
    c.Output.clear();
    auto t0 = Clock::now();
    c.SendFrame(stream::FrameData, "k");
    if (!c.WaitFor("k", 2000)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  c.SendFrame(stream::FrameData, "\x15");
  while (c.Pump(100)) {
  }
  std::sort(us.begin(), us.end());
  if (!us.empty())
    std::printf("echo round trip: %zu keystrokes, median %.0f us, p99 %.0f us, max %.0f us\n", us.size(),
                us[us.size() / 2], us[us.size() * 99 / 100], us.back());

  // Bulk output.
  c.Output.clear();
  auto t0 = Clock::now();
  c.SendFrame(stream::FrameData, "head -c " + std::to_string(mib << 20) + " /dev/zero; echo; echo DONE-$((2+2))\n");
  size_t bytes = 0;
  for (;;) {
    auto f = c.ReadFrame(10000);
    if (!f) break;
    bytes += f->Payload.size();
    if (f->Payload.find("DONE-4") != std::string::npos) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bulk output: %.1f MiB in %.2f s, %.1f MB/s\n", bytes / 1048576.0, secs, bytes / secs / 1e6);

  c.SendFrame(stream::FrameData, "exit\n");
  auto st = c.WaitStatus();
  std::printf("status: %s\n", st ? st->c_str() : "none");
  c.Close();
  server.join();
  return 0;
}
