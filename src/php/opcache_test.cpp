// The FastCGI client against a scripted peer on a socket pair, the pool
// listing from socket names, and the probe's refusals. The bed test runs
// the probe against real php-fpm 8.2 pools.
#include "php/opcache.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/paths.hpp"
#include "testsupport/child.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::php {
namespace {

std::string rec(uint8_t type, const std::string& content) {
  std::string out = {1, static_cast<char>(type), 0, 1, static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xff), 3, 0};
  return out + content + std::string(3, 'P');  // padding that must not show
}

int64_t in(int ms) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         int64_t(ms) * 1'000'000;
}

// Runs the exchange against a peer that reads the request, sends `answer`
// and then closes, or, when `hold`, keeps the connection open until the
// exchange has returned: an exchange that waits for the close instead of
// the end record meets its deadline and fails.
base::Result<std::string> exchange(const std::string& answer, bool hold = false, std::string* request = nullptr) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::promise<void> returned;
  std::thread peer([&, done = returned.get_future()] {
    std::string got(4096, '\0');
    ssize_t n = ::read(sv[1], got.data(), got.size());
    if (request) *request = got.substr(0, n > 0 ? n : 0);
    if (!answer.empty()) (void)!::write(sv[1], answer.data(), answer.size());
    if (hold) done.wait();
    ::close(sv[1]);
  });
  auto body = fcgiExchange(sv[0], "/home/bob/.kelvra-opcache-1.php", in(5000));
  returned.set_value();
  ::close(sv[0]);
  peer.join();
  return body;
}

TEST(FastCGI, PairsAndTheRequestBytes) {
  const std::string longValue(128, 'v');
  EXPECT_EQ(fcgiPairs({{"B", "xy"}, {"A", ""}, {"L", longValue}}),
            std::string("\x01\x00" "A", 3) + std::string("\x01\x02" "Bxy", 5) +
                std::string("\x01\x80\x00\x00\x80" "L", 6) + longValue);

  std::string request;
  auto body = exchange(rec(6, "Content-Type: application/json\r\n\r\n{\"enabled\":true}") + rec(3, std::string(8, 0)),
                       false, &request);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "{\"enabled\":true}");
  // Begin request (responder, not kept), the parameters padded to 8, the
  // empty parameters and standard input.
  ASSERT_GE(request.size(), 40u);
  EXPECT_EQ(request.substr(0, 16), std::string("\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 16));
  EXPECT_EQ(request.substr(16, 2), std::string("\x01\x04", 2));
  const size_t len = (uint8_t(request[20]) << 8) | uint8_t(request[21]);
  const size_t pad = uint8_t(request[22]);
  EXPECT_EQ((len + pad) % 8, 0u);
  EXPECT_NE(request.find("SCRIPT_FILENAME/home/bob/.kelvra-opcache-1.php"), std::string::npos);
  EXPECT_NE(request.find("DOCUMENT_ROOT/home/bob"), std::string::npos);
  EXPECT_EQ(request.substr(24 + len + pad),
            std::string("\x01\x04\x00\x01\x00\x00\x00\x00\x01\x05\x00\x01\x00\x00\x00\x00", 16));
}

TEST(FastCGI, AnswersOfAllKinds) {
  struct Case {
    std::string name, answer;
    bool hold;
    std::string body, err;
  } cases[] = {
      {"closed early, stdout in pieces", rec(6, "Status: 200\n\n{\"a\"") + rec(6, ":1}"), false, "{\"a\":1}", ""},
      {"headers only, warnings on stderr",
       rec(6, "Content-Type: text/html\r\n\r\n") + rec(7, std::string(250, 'w')) + rec(3, std::string(8, 0)), false,
       "", "the pool answered nothing and logged: " + std::string(200, 'w')},
      {"nothing at all", rec(3, std::string(8, 0)), false, "", "the pool answered nothing"},
      {"no blank line: the whole output", rec(6, "X-Powered-By: PHP\r\nnot json") + rec(3, std::string(8, 0)), false,
       "X-Powered-By: PHP\r\nnot json", ""},
      {"kept open after the end", rec(6, "\r\n\r\nok") + rec(3, std::string(8, 0)), true, "ok", ""},
      {"other record types skipped", rec(9, "x") + rec(6, "\n\nok") + rec(3, std::string(8, 0)), false, "ok", ""},
  };
  for (const Case& c : cases) {
    auto body = exchange(c.answer, c.hold);
    if (c.err.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().Message();
      EXPECT_EQ(*body, c.body) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().Message(), c.err) << c.name;
    }
  }
  // A peer that never answers meets the deadline.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto late = fcgiExchange(sv[0], "/home/bob/x.php", in(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "i/o timeout");
  ::close(sv[0]);
  ::close(sv[1]);
}

// The script's name is of the process and its call, the first call's of the
// process alone: the test runs in a fresh run of this executable to know it.
TEST(Opcache, PoolsFromSocketNamesAndTheProbesRefusals) {
  if (!testing::InFreshProcess()) return;
  testing::ScopedRoot root;
  for (const char* s : {"bob-84.sock", "bob.shop.example-83.sock", "-84.sock", "plain.sock", ".odd-82.sock"})
    testing::WriteFile(paths::At(std::string("/run/kelvra/php/") + s), "");
  std::vector<std::string> got;
  for (const opcachePool& p : listOpcachePools()) got.push_back(p.Pool + "|" + p.PHP + "|" + p.Account);
  EXPECT_EQ(got, (std::vector<std::string>{".odd|82|.odd", "bob|84|bob", "bob.shop.example|83|bob"}));

  EXPECT_EQ(kOpcacheProbe.size(), 828u);
  advisor::AdvisorOpcachePool r;
  base::Error err = probeOpcache("carol", "84", paths::At("/run/kelvra/php/carol-84.sock"), "carol", r);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "carol has no home at " + paths::At("/home/carol"));
  EXPECT_EQ(r.Pool, "carol");
  EXPECT_EQ(r.PHP, "84");

  // A name already taken (here by a link) is not written through.
  const std::string home = paths::At("/home/bob");
  std::filesystem::create_directories(home);
  const std::string taken = home + "/.kelvra-opcache-" + std::to_string(::getpid()) + ".php";
  ASSERT_EQ(::symlink("/etc/passwd", taken.c_str()), 0);
  err = probeOpcache("bob", "84", paths::At("/run/kelvra/php/bob-84.sock"), "bob", r);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("file exists"), std::string::npos) << err.Message();
  // Nothing listens: the connection error, and the script is gone again.
  ::unlink(taken.c_str());
  err = probeOpcache("bob", "84", paths::At("/run/kelvra/php/bob-84.sock"), "bob", r);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("dial unix"), std::string::npos) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(taken)));
}

// The advisor's pass walks round the pools of accounts with a home, 12 a
// run, in name order, starting after the last one probed.
TEST(Opcache, PassWalksRoundTwelveAtATime) {
  testing::ScopedRoot root;
  std::vector<opcachePool> pools;
  for (int i = 30; i >= 1; i--) {
    char name[8];
    std::snprintf(name, sizeof name, "a%02d", i);
    pools.push_back({name, "83", "", name});
    std::filesystem::create_directories(paths::At(std::string("/home/") + name));
  }
  pools.push_back({"nohome", "83", "", "ghost"});
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };
  static std::vector<std::string> probed;
  probed.clear();
  auto probe = [](const opcachePool& p, advisor::AdvisorOpcachePool& r) -> base::Error {
    probed.push_back(p.Pool);
    r.Enabled = true;
    if (p.Pool == "a20") return base::New("connection refused");
    return {};
  };
  auto names = [](const advisor::AdvisorOpcache& s) {
    std::string out;
    for (const auto& p : s.Pools) out += p.Pool + (p.Error.empty() ? "" : "!") + " ";
    return out;
  };
  advisor::AdvisorOpcache s = measureOpcacheOf(ctx, pools, "a12", probe);
  EXPECT_EQ(names(s), "a13 a14 a15 a16 a17 a18 a19 a20! a21 a22 a23 a24 ");
  EXPECT_EQ(s.Skipped, 18);
  EXPECT_EQ(s.NextAfter, "a24");
  EXPECT_TRUE(s.Probe.Measured());
  EXPECT_EQ(s.Pools[7].Error, "connection refused");
  EXPECT_EQ(s.Pools[7].PHP, "83");
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: a20 could not be probed: connection refused"}));
  s = measureOpcacheOf(ctx, pools, s.NextAfter, probe);
  EXPECT_EQ(names(s), "a25 a26 a27 a28 a29 a30 a01 a02 a03 a04 a05 a06 ");
  EXPECT_EQ(names(measureOpcacheOf(ctx, pools, "zzz", probe)).substr(0, 4), "a01 ");
  std::vector<opcachePool> few(pools.end() - 3, pools.end());  // a02, a01 and the one without a home
  s = measureOpcacheOf(ctx, few, "", probe);
  EXPECT_EQ(names(s), "a01 a02 ");
  EXPECT_EQ(s.Skipped, 0);
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "nohome"), 0);
}

}  // namespace
}  // namespace kelvra::php
