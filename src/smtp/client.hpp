// A small SMTP client for the node's own mails (the panel watch's alerts):
// plain, STARTTLS or TLS from the first byte, TLS 1.2 or newer with the
// relay's certificate checked for its name, AUTH PLAIN never in the clear
// off loopback, 8BITMIME and SMTPUTF8 only when the relay announces them.
// Every step is bounded: the connection within ConnectLimit, the whole
// conversation within ConversationLimit of connecting. Each call has its own
// connection; nothing is shared, so any thread may send.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::smtp {

struct Relay {
  std::string host;            // a name or an IP address
  int port = 25;
  std::string security;        // "none", "starttls" or "tls"
  std::string helo;            // the name the client greets with
  std::string user;            // empty: no authentication
  std::string password;
  std::chrono::milliseconds connectLimit{20000};
  std::chrono::milliseconds conversationLimit{60000};
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the whole message, lines ended by CRLF
};

// Sends the message. A refusal reads "<code> <relay's text>"; the other
// failures: the connection's error, "<address> does not offer STARTTLS
// (relay_security none is for a relay on a private network)" and
// "unencrypted connection".
base::Error Send(const Relay& relay, const Envelope& env);

// Where the relay's host name is looked up (addresses as text, tried in
// order), and where the certificates that may vouch for it come from; the
// defaults are the system's resolver and trust store. Tests set them before
// sending and clear them afterwards.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
void SetResolverForTesting(Resolver r);
void SetTrustFileForTesting(std::string caFile);

// "host:port", the host in brackets when it holds a ":".
std::string RelayAddress(std::string_view host, int port);

}  // namespace kelvra::smtp
