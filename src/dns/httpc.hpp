// One HTTP request over libcurl, for the DNS API clients. Each call uses its
// own handle; nothing is shared between calls, so any thread may call it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dns {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;   // sent when not null
  std::chrono::milliseconds timeout{30000};
  std::string ca_file;                 // verify the server against this bundle instead of the system's
};

struct HTTPResponse {
  int status = 0;
  std::string status_line;  // "422 Unprocessable Entity"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The first header of that (lower-case) name, or empty.
  std::string Header(std::string_view name) const;
};

// The response, or the transport failure (refused, time-out, TLS) as curl
// words it. A status of 400 and above is a response, not an error.
base::Result<HTTPResponse> httpDo(const HTTPRequest& req);

// Percent-escapes one URL path segment: letters, digits, "-", ".", "_" and
// "~" stay as they are.
std::string escapePathSegment(std::string_view s);

}  // namespace kelvra::dns
