// The errors the ACME client returns: a problem document of the CA (RFC 8555
// section 6.7, RFC 7807) with its subproblems, the CA's rate limit, and a
// transport failure (the name did not resolve, the connection failed or the
// request ran out of time). An error of the CA is returned as one of these
// values itself, never wrapped, so callers find it with base::As.
#pragma once

#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::acme {

inline constexpr std::string_view kErrRateLimited = "urn:ietf:params:acme:error:rateLimited";
inline constexpr std::string_view kErrServerInternal = "urn:ietf:params:acme:error:serverInternal";
inline constexpr std::string_view kErrBadNonce = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view kErrAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";

struct Identifier {
  std::string Type;   // "dns", "ip"
  std::string Value;
};

struct Subproblem {
  std::string Type;
  std::string Detail;
  Identifier Ident;
};

// A problem document. Rate limits and already-replaced problems come as the
// subclasses below.
class ProblemError : public base::ErrorValue {
 public:
  std::string Type;
  std::string Detail;
  int Status = 0;  // the HTTP status of the answer
  std::string Instance;
  Identifier Ident;
  std::vector<Subproblem> Subproblems;

  // "acme: error: 403 :: urn:ietf:params:acme:error:unauthorized :: detail",
  // then ", problem: <type> :: <detail>" for each subproblem (with the
  // identifier's value when it has one).
  std::string Message() const override;
  std::string_view TypeName() const override { return "*acme.ProblemError"; }
};

// The CA's rate limit: a problem of type rateLimited, with the wait the CA
// asked for (Retry-After; zero when it gave none).
class RateLimitedError : public ProblemError {
 public:
  base::Duration RetryAfter;
  std::string_view TypeName() const override { return "*acme.RateLimitedError"; }
};

// The CA already counts the certificate an order names as replaced (RFC 9773).
class AlreadyReplacedError : public ProblemError {
 public:
  std::string_view TypeName() const override { return "*acme.AlreadyReplacedError"; }
};

// A request that got no answer from the CA.
class TransportError : public base::ErrorValue {
 public:
  enum class Kind { Resolve, Connect, Timeout, TLS, Other };
  Kind What = Kind::Other;
  std::string Method;  // "GET", "POST", "HEAD"
  std::string URL;
  std::string Detail;  // libcurl's description

  TransportError(Kind what, std::string method, std::string url, std::string detail)
      : What(what), Method(std::move(method)), URL(std::move(url)), Detail(std::move(detail)) {}
  // `GET "https://x/dir": <detail>`
  std::string Message() const override;
  std::string_view TypeName() const override { return "*acme.TransportError"; }
};

}  // namespace kelvra::acme
