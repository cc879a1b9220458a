#include "http/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/loopback_server.hpp"

namespace kelvra::http {
namespace {

// A request for a name that does not resolve reaches the address given, with
// the name as its host; a redirect is the answer, not followed.
TEST(Call, ConnectsToTheAddressGivenAndStopsAtARedirect) {
  kelvra::testing::LoopbackServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n");
  auto r = Call({.url = "http://site.invalid:" + std::to_string(server.port()) + "/",
                 .timeout = std::chrono::seconds(5),
                 .connect_address = "127.0.0.1",
                 .connect_timeout = std::chrono::seconds(3)});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& got = requests[0];
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(got.find("\r\nHost: site.invalid:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace kelvra::http
