// Outgoing HTTP requests over libcurl: the DNS API clients and the join's
// progress reports. Each call uses its own handle, and any thread may call
// it; a connection one call left open serves a later call with the same
// server and TLS settings (http/curl_lib.hpp), never one with another CA file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::http {

struct Answer;

struct Outgoing {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;   // sent when not null
  std::chrono::milliseconds timeout{30000};
  std::string ca_file;                 // verify the server against this bundle alone, never the system's
  // Basic authentication, sent when the user is not empty (the password may be).
  std::string basic_user, basic_password;
  bool no_proxy = false;       // connect directly, whatever the environment names as proxy
  bool fresh_connect = false;  // a connection of its own, closed after the call
  bool tls12_floor = false;    // refuse TLS older than 1.2
  bool follow_redirects = false;  // up to 10, to http and https only; the last answer is returned
  // Connect to this address (on the URL's port) instead of looking up the
  // URL's host; the host still names the request. An IPv6 address as it is.
  std::string connect_address;
  int connect_port = 0;  // with connect_address: this port instead of the URL's (0: the URL's)
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's own
  // Speak HTTP over this unix socket instead of TCP; the URL still names
  // the request.
  std::string unix_socket;
  // When set, the request is sent over a loopback TCP connection only when
  // the socket that answered belongs to root or one of these users (a local
  // user may have taken a daemon's port); otherwise the call fails with the
  // owner named and nothing of the request, its headers included, is sent.
  std::vector<std::string> peer_owners;
  size_t max_body = 0;                 // the most of the answer's body kept (0: all); the rest is not read
  // When set, takes the body piece by piece in place of Answer::body, with
  // the status and headers received so far (a download streamed to disk);
  // false ends the transfer, and the answer is returned as it stands.
  std::function<bool(const Answer& head, std::string_view piece)> on_body;
  // When set, called as each answer's header block ends (before its body),
  // with its status and headers: when the answer began to arrive.
  std::function<void(const Answer& head)> on_headers;
};

struct Answer {
  int status = 0;
  std::string status_line;  // "422 Unprocessable Entity"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The first header of that (lower-case) name, or empty.
  std::string Header(std::string_view name) const;
};

// The answer, or the transport failure (refused, time-out, TLS) as curl
// words it. A status of 400 and above is an answer, not an error.
base::Result<Answer> Call(const Outgoing& req);

// What a failure of Call is as well (Is) when the request could not be made
// at all and nothing was sent: no curl library or handle, a URL curl cannot
// read, or a header holding a line break. Its text is the failure's own.
const base::Error& ErrNotSent();

// A server of this machine named by `address`: a path (beginning with "/")
// is a unix socket, spoken to as http://localhost; anything else is a TCP
// host:port.
struct LocalServer {
  std::string base;         // "http://localhost", "http://127.0.0.1:11334"
  std::string unix_socket;  // the path, or "" for TCP
};
LocalServer localServer(std::string_view address);

// Percent-escapes one URL path segment: letters, digits, "-", ".", "_" and
// "~" stay as they are.
std::string EscapePathSegment(std::string_view s);

}  // namespace kelvra::http
