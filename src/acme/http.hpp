// Outbound HTTPS requests over libcurl, for the ACME client and the test CA's
// roots: one request per call, the system's trust store, HTTP/1.1, only the
// http and https protocols, a time limit for the whole request and a cap on
// the body read. A failure to get any answer is a TransportError
// (problem.hpp); any answer, whatever its status, is a response.
//
// Thread-safe: libcurl's global set-up runs once; each call has its own
// handle, and a connection one call left open serves a later call to the same
// server (http/curl_lib.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::acme {

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  base::Duration Timeout = base::Duration(30 * base::Duration::Second);
  size_t MaxBody = 1 << 20;  // bytes kept; a longer body is cut there
  bool FollowRedirects = false;  // https targets only
};

struct HttpResponse {
  int Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-cased, in order
  std::string Body;
  bool Truncated = false;

  // The last value of a header, empty when absent.
  std::string Header(std::string_view lowerName) const;
};

base::Result<HttpResponse> Do(const HttpRequest& req);

}  // namespace kelvra::acme
