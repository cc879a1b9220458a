// Downloads over HTTP(S): the one GET the program makes to outside services
// (the firewall's country ranges, the signed updates). It is a function value
// so tests put a fake in its place; set it only while no download runs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::update {

// The largest body a download keeps; the rest is not read.
inline constexpr size_t kFetchLimit = 1048576;

// The body of a download, and whether the limit cut it.
struct Fetched {
  std::string Body;
  bool Truncated = false;
};

// One GET, 20 seconds for the whole request. An answer other than 200 is the
// error "<url>: <status text>"; the body is cut at kFetchLimit bytes.
extern std::function<base::Result<Fetched>(const std::string& url)> fetchURL;

// The libcurl download fetchURL starts as. It follows up to 10 redirects
// (http and https only). `ca_file`, when set, replaces the system's bundle.
base::Result<Fetched> curlFetch(const std::string& url, const std::string& ca_file = "");
// The status as an operator reads it: the server's status line after its
// version ("404 Not Found"), or, where the line has no reason phrase (HTTP/2
// has none), the code with its standard phrase.
std::string statusText(long code, std::string_view line);

}  // namespace kelvra::update
