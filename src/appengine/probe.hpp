// The HTTP client of the probes that look at a site from outside (the
// WordPress health probe, the application engine's fetches): a GET that
// never follows a redirect (a 3xx is the answer), with certificates checked,
// one 15-second limit over the whole exchange, and a cap on the body kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/client.hpp"

namespace kelvra::appengine {

inline constexpr std::chrono::milliseconds kProbeLimit{15000};

struct appNoRedirectClient {
  size_t max_body = 65536;  // the most of an answer's body kept
  std::chrono::milliseconds limit = kProbeLimit;
  // Connect here instead of looking the URL's host up (tests and the node's
  // own sites); the URL still names the request.
  std::string connect_address;
  int connect_port = 0;
  std::string ca_file;  // verify against this bundle alone (tests); empty: the system's
  // As http::Outgoing's: told when the headers are in; takes the body
  // piece by piece in place of the answer's (max_body is then the taker's).
  std::function<void(const http::Answer& head)> on_headers;
  std::function<bool(const http::Answer& head, std::string_view piece)> on_body;

  base::Result<http::Answer> Get(std::string_view url) const;
};

}  // namespace kelvra::appengine
