/*
 * Copies the client's settings into a new request on each Get and returns what http::Call gives,
 * asking for a fresh connection and no redirects.
 */
#include "appengine/probe.hpp"

namespace kelvra::appengine {

base::Result<http::Answer> appNoRedirectClient::Get(std::string_view url) const {
  http::Outgoing req;
  req.url = std::string(url);
  req.timeout = limit;
  req.follow_redirects = false;
  req.max_body = max_body;
  req.fresh_connect = true;
  req.connect_address = connect_address;
  req.connect_port = connect_port;
  req.ca_file = ca_file;
  req.on_headers = on_headers;
  req.on_body = on_body;
  return http::Call(req);
}

}  // namespace kelvra::appengine
