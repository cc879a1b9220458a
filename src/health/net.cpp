/*
 * Tests whether the package source accepts a TCP connection over one network. checkNet turns the
 * configured URL into a host and port and reaches does the dialling; a file: source passes without
 * a connection.
 */
#include "health/net.hpp"

#include <unistd.h>

#include "sys/dial.hpp"
#include "update/repo.hpp"

namespace kelvra::health {

namespace {

constexpr int64_t kNetTimeoutNs = 5'000'000'000;

}  // namespace

// Brackets are taken off for the name and put back for the address when the name holds a colon:
// "[::1]" with port 443 gives the name "::1" and the address "[::1]:443". The timeout becomes one
// absolute monotonic deadline. The socket is closed as soon as it connects, with nothing sent.
bool reaches(std::string_view host, const std::string& port, const std::string& network, int64_t timeout_ns) {
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string address = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
  auto fd = sys::DialNetwork(network, name, port, address, sys::MonotonicNs() + timeout_ns);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

advisor::check checkNet(const std::string& name, const std::string& network) {
  auto url = update::repoURL();
  if (!url) return advisor::check{name, false, url.error().Message(), {}};
  // A source in a directory of this machine (a local mirror) has no host to
  // reach over either network.
  if (url->starts_with("file:"))
    return advisor::check::of(name, true,
                              {opreg::New("doctor.detail.netLocalSource", "the package source " + *url +
                                                                              " is on this machine")
                                   .With({{"url", *url}})});
  // This text is for the message and keeps a port the URL names, as in repo.test:8443; the
  // dialling below uses the parsed host and port.
  const std::string host = update::repoHost(*url);
  const auto authority = update::parseURLAuthority(*url);
  const std::string port = authority && !authority->Port.empty() ? authority->Port
                           : url->starts_with("http://")         ? "80"
                                                                 : "443";
  // A URL whose authority does not parse is reported as unreachable without dialling.
  if (authority && reaches(authority->Host, port, network, kNetTimeoutNs))
    return advisor::check::of(name, true,
                              {opreg::New("doctor.detail.netReachable", host + " reachable").With({{"host", host}})});
  return advisor::check::of(name, false,
                            {opreg::New("doctor.detail.netUnreachable", "cannot reach " + host).With({{"host", host}})});
}

}  // namespace kelvra::health
