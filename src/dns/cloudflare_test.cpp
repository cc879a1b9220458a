// The hosted provider's client. The provider itself cannot be reached from
// here: the tests script its answers, through the client's transport seam
// and, once, through a plain HTTP server of their own on 127.0.0.1.
#include "dns/cloudflare.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "testsupport/loopback_server.hpp"

namespace kelvra::dns {
namespace {

using ms = std::chrono::milliseconds;

// Checks how the client makes requests: URLs, headers, pacing, retries, error texts, paging and
// the zone-id cache. Scripted hands out queued answers in order, logs each request and wait, and
// keeps a clock that moves only when the client sleeps, so waits are checked without real delay.
// Its transport holds a pointer back to it, so it must outlive the client and must not be moved. A
// usual test queues answers, makes a call, then compares the log and the error text. The
// concurrency test uses the real clock instead, and the last test a real socket.
struct Scripted {
  std::deque<HTTPResponse> answers;
  std::vector<HTTPRequest> seen;
  // One entry per request, empty for one without a body, so its indexes match those of `seen`.
  std::vector<std::string> bodies;
  std::vector<ms> slept;
  std::chrono::steady_clock::time_point clock{};

  CFTransport transport() {
    CFTransport t;
    t.send = [this](const HTTPRequest& r) -> base::Result<HTTPResponse> {
      seen.push_back(r);
      bodies.push_back(r.body ? *r.body : "");
      // The request is already logged here, so one more than scripted shows both as an error and
      // in the size of `seen`.
      if (answers.empty()) return base::Fail(base::New("no answer scripted"));
      HTTPResponse a = answers.front();
      answers.pop_front();
      return a;
    };
    t.sleep = [this](ms d) {
      slept.push_back(d);
      // Moves the clock as a real sleep would. Without it the third paced request would see its
      // slot 600 ms away instead of 300.
      clock += d;
    };
    t.now = [this] { return clock; };
    return t;
  }
};

// An empty `retry` leaves the Retry-After header out altogether, which is a different case from a
// header of "0".
HTTPResponse answer(int status, std::string line, std::string body, std::string retry = "") {
  HTTPResponse r;
  r.status = status;
  r.status_line = std::move(line);
  r.body = std::move(body);
  if (!retry.empty()) r.headers.emplace_back("retry-after", retry);
  return r;
}

// Has no result_info, so a paged listing must stop after this one page.
const char* kOK = R"({"success":true,"errors":[],"messages":[],"result":[]})";

TEST(Cloudflare, BaseURLAndHeaders) {
  Scripted s;
  s.answers.push_back(answer(200, "200 OK", kOK));
  auto c = NewCloudflare("tok-secret", "acct", "http://127.0.0.1:9/client/v4///", s.transport());
  EXPECT_EQ(c->base(), "http://127.0.0.1:9/client/v4");
  // Only builds a client to read its root; no request is made, so no transport is needed.
  EXPECT_EQ(NewCloudflare("t", "", "")->base(), "https://api.cloudflare.com/client/v4");
  ASSERT_TRUE(c->ListZones());
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].url, "http://127.0.0.1:9/client/v4/zones?page=1&per_page=50");
  bool auth = false, ctype = false;
  for (const auto& [k, v] : s.seen[0].headers) {
    // The flag is raised only when name and value match in the same header, wherever it stands in
    // the list.
    auth |= k == "Authorization" && v == "Bearer tok-secret";
    ctype |= k == "Content-Type";
  }
  EXPECT_TRUE(auth);
  EXPECT_FALSE(ctype);  // no body, no Content-Type
  EXPECT_EQ(s.seen[0].url.find("tok-secret"), std::string::npos);
}

TEST(Cloudflare, RateLimits) {
  const std::string limited =
      "cloudflare api: rate limited (429) — the limit is 1200 requests per five minutes per account, counted across "
      "the dashboard, keys and tokens together, and exceeding it blocks all calls for five minutes";
  struct {
    std::string retry;
    // Requests expected in total. A wait of 5 is slept and the second 429 is final, giving 2. The
    // values "0", empty and the date all count as 0 seconds and fail at once, and 61 is longer
    // than the client will wait.
    size_t attempts;
  } cases[] = {{"5", 2}, {"0", 1}, {"", 1}, {"61", 1}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1}};
  for (const auto& c : cases) {
    Scripted s;
    s.answers.push_back(answer(429, "429 Too Many Requests", "", c.retry));
    // Queued for every case, so that an unwanted retry gets an answer and is caught by the attempt
    // count.
    s.answers.push_back(answer(429, "429 Too Many Requests", "", c.retry));
    auto cf = NewCloudflare("t", "", "http://x/client/v4", s.transport());
    auto r = cf->VerifyToken();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), limited) << c.retry;
    EXPECT_EQ(s.seen.size(), c.attempts) << c.retry;
    // Searched for rather than compared as a whole, since `slept` may hold pacing waits too.
    if (c.retry == "5") { EXPECT_NE(std::find(s.slept.begin(), s.slept.end(), ms(5000)), s.slept.end()); }
  }
  EXPECT_EQ(retryAfter(" 7 "), 7);
  EXPECT_EQ(retryAfter("-3"), 0);
}

// An API root with a key in its query: the paths go before the query, and a
// transport failure's text names the URL without the key.
TEST(Cloudflare, AKeyInTheRootsQueryStaysInTheQueryAndOutOfErrors) {
  Scripted s;
  s.answers.push_back(answer(200, "200 OK", R"({"success":true,"errors":[],"result":{"status":"active"}})"));
  // The root's path ends in a slash before its query; it must be dropped there too, or the URL
  // would have "v4//user".
  auto cf = NewCloudflare("t", "", "https://proxy.example/client/v4/?key=k3y", s.transport());
  auto verified = cf->VerifyToken();
  ASSERT_TRUE(verified) << verified.error().Message();
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].url, "https://proxy.example/client/v4/user/tokens/verify?key=k3y");

  // Keeps the scripted sleep and clock and replaces only send, so that waits between attempts take
  // no time.
  CFTransport t = s.transport();
  t.send = [](const HTTPRequest& r) -> base::Result<HTTPResponse> {
    // Puts the full URL in the error text, which gives the client a login and query values to
    // remove.
    return base::Fail(base::Errorf("%s %q: connection refused", r.method, r.url));
  };
  auto down = NewCloudflare("t", "", "https://u:pw@proxy.example/client/v4?key=k3y&x=1", t);
  auto r = down->VerifyToken();
  ASSERT_FALSE(r);
  // The login "u:pw@" is gone completely, while each query value, not just the key's, becomes ***.
  // The names stay, so the text still tells which parameters were sent.
  EXPECT_EQ(r.error().Message(),
            "cloudflare api: GET \"https://proxy.example/client/v4/user/tokens/verify?key=***&x=***\": connection "
            "refused");
}

TEST(Cloudflare, ServerErrorsRetryAfterOneAndTwoSeconds) {
  Scripted s;
  // Three answers for the first attempt and two retries; a fourth request would fail with the
  // script's own error instead.
  for (int i = 0; i < 3; ++i) s.answers.push_back(answer(503, "503 Service Unavailable", "down"));
  auto cf = NewCloudflare("t", "", "http://x/client/v4", s.transport());
  auto r = cf->VerifyToken();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cloudflare api: 503 Service Unavailable");
  EXPECT_EQ(s.seen.size(), 3u);
  std::vector<ms> waits;
  // Picks out the two retry waits, because pacing waits are logged in the same list.
  for (ms d : s.slept)
    if (d == ms(1000) || d == ms(2000)) waits.push_back(d);
  EXPECT_EQ(waits, (std::vector<ms>{ms(1000), ms(2000)}));
}

// Covers an envelope with several errors, joined by "; ", a body that is not JSON, an empty body,
// and a token whose check succeeds but whose status is not active.
TEST(Cloudflare, EnvelopeErrors) {
  struct {
    HTTPResponse a;
    std::string want;
  } cases[] = {
      {answer(404, "404 Not Found",
              R"({"success":false,"errors":[{"code":7003,"message":"Could not route"},{"code":7000,"message":"No route"}]})"),
       "cloudflare: Could not route (code 7003); No route (code 7000)"},
      {answer(200, "200 OK", "  <html>oops</html>\n"), "cloudflare api: 200 OK: <html>oops</html>"},
      {answer(200, "200 OK", ""), "cloudflare: request failed without an error message"},
      {answer(200, "200 OK", R"({"success":true,"result":{"status":"expired"}})"),
       "cloudflare: the API token is expired"},
  };
  for (auto& c : cases) {
    Scripted s;
    s.answers.push_back(c.a);
    auto cf = NewCloudflare("t", "", "http://x/client/v4", s.transport());
    auto r = cf->VerifyToken();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // None of these answers is worth another attempt: the 404 is final, and so are the faulty
    // bodies that came with a 200.
    EXPECT_EQ(s.seen.size(), 1u);
  }
  Scripted ok;
  // A result without a status passes: only a status that is given and differs from active is
  // refused.
  ok.answers.push_back(answer(200, "200 OK", R"({"success":true,"result":{}})"));
  EXPECT_TRUE(NewCloudflare("t", "", "http://x/client/v4", ok.transport())->VerifyToken());
}

TEST(Cloudflare, PagingAndPacing) {
  Scripted s;
  // Each page repeats total_pages as 3, which is what ends the listing: a fourth request would
  // find no answer.
  for (int p = 1; p <= 3; ++p)
    s.answers.push_back(answer(200, "200 OK",
                               R"({"success":true,"result":[{"id":"id)" + std::to_string(p) +
                                   R"(","name":"z)" + std::to_string(p) +
                                   R"(.test","name_servers":["a.ns.cloudflare.com"],"account":{"id":"x","name":"Acme"}}],"result_info":{"page":)" +
                                   std::to_string(p) + R"(,"total_pages":3}})"));
  auto cf = NewCloudflare("t", "", "http://x/client/v4", s.transport());
  auto zones = cf->ListZones();
  ASSERT_TRUE(zones) << zones.error().Message();
  ASSERT_EQ(zones->size(), 3u);
  EXPECT_EQ(s.seen.size(), 3u);
  EXPECT_EQ(s.seen[2].url, "http://x/client/v4/zones?page=3&per_page=50");
  EXPECT_EQ((*zones)[1].Name, "z2.test");
  EXPECT_EQ((*zones)[1].Account, "Acme");
  EXPECT_EQ((*zones)[1].Kind, "Cloudflare");
  // The first request went at once; each later one waited its 300 ms slot.
  EXPECT_EQ(s.slept, (std::vector<ms>{ms(300), ms(300)}));
}

// Each caller reserves its start time under the client's lock and sleeps outside it, so four
// threads must get four slots and not share one.
TEST(Cloudflare, ConcurrentCallersTakeDistinctSlots) {
  // Guards `starts`, since send runs on several threads at once.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  CFTransport t;
  t.send = [&](const HTTPRequest&) -> base::Result<HTTPResponse> {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return answer(200, "200 OK", R"({"success":true,"result":{}})");
  };
  auto cf = NewCloudflare("t", "", "http://x/client/v4", t, ms(100));
  // Taken before any thread exists, so the first slot cannot be earlier and the lower bounds below
  // hold.
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(cf->VerifyToken()); });
  for (auto& th : threads) th.join();
  // Threads may reach send in any order, so the times are sorted before the second to fourth are
  // held to at least 99, 198 and 297 ms.
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(starts.size(), 4u);
  // A sleeper never wakes before its slot, though it may wake late: the i-th
  // caller starts no sooner than i slots (of 100 ms, less the millisecond the
  // wait is rounded down to) after the first, whenever the others woke.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - begin, static_cast<int>(i) * ms(99)) << i;
}

TEST(Cloudflare, ZoneIDCache) {
  Scripted s;
  s.answers.push_back(answer(200, "200 OK", R"({"success":true,"result":[{"id":"abc","name":"example.com"}]})"));
  // The null result must read as an empty list, that is no such zone, and not as a broken answer.
  s.answers.push_back(answer(200, "200 OK", R"({"success":true,"result":null})"));
  auto cf = NewCloudflare("t", "", "http://x/client/v4", s.transport());
  // The name is lowered and loses its dot before it is used for the request and as the cache key,
  // so the next spelling finds the same entry.
  EXPECT_EQ(*cf->ZoneID("Example.COM."), "abc");
  EXPECT_EQ(s.seen[0].url, "http://x/client/v4/zones?name=example.com");
  EXPECT_EQ(*cf->ZoneID("example.com"), "abc");  // cached: no request
  EXPECT_EQ(s.seen.size(), 1u);
  // An empty id is ignored; it neither replaces nor clears the one already cached.
  cf->SetZoneID("EXAMPLE.com.", "");
  EXPECT_EQ(*cf->ZoneID("example.com"), "abc");
  cf->SetZoneID("other.test", "o1");
  EXPECT_EQ(*cf->ZoneID("OTHER.test."), "o1");

  auto del = cf->DeleteZone("missing.test");  // the lookup finds nothing: no DELETE
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(),
            "cloudflare: missing.test is not a zone in this account (add it in Cloudflare first, or run: kelvctl dns "
            "zone add missing.test --provider cloudflare)");
  // One lookup each for example.com and missing.test; other.test was given its id by hand and cost
  // no request.
  EXPECT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].method, "GET");
}

TEST(Cloudflare, OverLoopbackHTTP) {
  std::string body = R"({"success":true,"errors":[],"messages":[],"result":{"id":"t1","status":"active"}})";
  // Content-Length is computed from the body, so changing the JSON text cannot leave the two out
  // of step.
  kelvra::testing::LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // No transport is given, so this goes through the real HTTP client and a real socket.
  auto cf = NewCloudflare("loopback-token", "", server.url("/client/v4/"));
  auto r = cf->VerifyToken();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  ASSERT_TRUE(r) << r.error().Message();
  // The slash at the end of the root was dropped, otherwise the path would hold two in a row.
  EXPECT_TRUE(request.starts_with("GET /client/v4/user/tokens/verify HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer loopback-token\r\n"), std::string::npos);
  EXPECT_NE(request.find("Accept: application/json\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::dns
