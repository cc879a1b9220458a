// A router of method and path patterns.
//
// A pattern is a path of segments; a segment "{name}" matches any one
// segment of the request path and its decoded text becomes the path value
// `name`; a pattern ending in "/" also matches every path below it. Where a
// literal segment and a placeholder compete, the literal is tried first.
// A route for GET serves HEAD too. A path that matches no pattern is answered
// "404 page not found"; one whose patterns take other methods only is
// answered "405 Method Not Allowed" with an "Allow" header, as Go's
// net/http does.
//
// Built on one thread, then only read: serving needs no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"

namespace kelvra::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route; `method` "" takes every method. A second route with the
  // same method and pattern is an error.
  base::Error Handle(std::string_view method, std::string_view pattern, Handler h);
  // Dispatches one request.
  void Serve(Request& r, ResponseWriter& w) const;
  // The router as a handler (it must outlive the handler).
  Handler AsHandler() const {
    return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
  }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace kelvra::http
