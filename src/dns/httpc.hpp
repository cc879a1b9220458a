// The DNS API clients' requests go through the one outgoing HTTP client.
#pragma once

#include "http/client.hpp"

namespace kelvra::dns {

using HTTPRequest = http::Outgoing;
using HTTPResponse = http::Answer;

inline base::Result<HTTPResponse> httpDo(const HTTPRequest& req) { return http::Call(req); }
inline std::string escapePathSegment(std::string_view s) { return http::EscapePathSegment(s); }

}  // namespace kelvra::dns
