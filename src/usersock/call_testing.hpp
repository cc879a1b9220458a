// Test-only: one operation call to an account-socket server, answered in
// process. The actor "root" calls as the administrator (uid 0); any other
// actor ("user:<name>") as an account user with the role "user".
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "http/server.hpp"
#include "usersock/server.hpp"

namespace kelvra::usersock::testing {

// The status and body of POST /call with {"op": op, "params": params}.
inline std::pair<int, std::string> CallOp(LocalServer& srv, const std::string& actor, const std::string& op,
                                          const std::string& params) {
  peer who{actor == "root" ? 0u : 1001u, actor, actor == "root" ? "" : "user"};
  const std::string body = R"({"op":")" + op + R"(","params":)" + params + "}";
  http::Peer p;
  p.Transport = who;
  const std::string raw = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string out = http::RoundTrip([&srv](http::Request& r, http::ResponseWriter& w) { srv.serve(r, w); }, raw, p);
  const size_t split = out.find("\r\n\r\n");
  return {std::atoi(out.substr(9, 3).c_str()), split == std::string::npos ? "" : out.substr(split + 4)};
}

}  // namespace kelvra::usersock::testing
