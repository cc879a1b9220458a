// The node's HTTPS client for the CA protocol: one POST of a JSON body over a
// fresh TLS 1.3 connection, the whole exchange bounded by a deadline, no
// proxy. The server is checked either by the caller's own check over the
// chain it presented (the join's pin) or the ordinary way against a pool of
// roots including the host name; a client certificate is optional.
//
// Failures of the transport (resolving, connecting, the handshake, reading,
// the deadline) are NetError values, so callers can tell a network failure
// from a refusal with base::As<NetError>.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "ca/ca.hpp"
#include "ca/openssl.hpp"

namespace kelvra::ca {

class NetError : public base::ErrorValue {
 public:
  NetError(std::string text, int errnum, base::Error cause = {})
      : text_(std::move(text)), errno_(errnum), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  base::Error Unwrap() const override { return cause_; }
  std::string_view TypeName() const override { return "*net.OpError"; }
  // The system error behind it (ECONNREFUSED, ETIMEDOUT, ...), or 0.
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
  base::Error cause_;
};

struct HTTPSRequest {
  std::string host;  // name or address literal, without brackets
  int port = 0;
  std::string path;
  std::string body;  // sent as application/json
  base::Duration timeout = base::Duration(30 * base::Duration::Second);
  // Replaces the ordinary verification: called with the chain as presented.
  std::function<base::Error(const std::vector<Certificate>&)> verify;
  // Otherwise: the server's chain must lead to one of these, for server
  // authentication, and name `host`.
  std::vector<Certificate> roots;
  const KeyPair* client = nullptr;  // presented as the client certificate
};

struct HTTPSAnswer {
  int status = 0;
  std::string status_text;  // "502 Bad Gateway"
  std::string body;         // at most 1 MiB
  int retry_after = -1;     // the seconds Retry-After asks to wait (its delta-seconds form); -1: none
};

base::Result<HTTPSAnswer> PostHTTPS(const HTTPSRequest& req);

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, int& port);

}  // namespace kelvra::ca
