// The stream routes of the agent: file download and upload, migration
// backup upload, terminal sessions and log following.
//
// `Mount` gives the `MountStreams` hook of an api::Handler for a set of
// services. File routes are ordinary streaming requests; terminal and log
// routes take the HTTP/1.1 connection over, send the stream response head
// and hand the connection to the service until it returns, then close it.
// A route whose service is absent answers 501 not_implemented.
//
// Nothing here is shared between requests but the services, which are safe
// for concurrent use; the hook only reads the Handler it was made for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "base/context.hpp"
#include "http/message.hpp"
#include "stream/services.hpp"

namespace kelvra::stream {

struct Streams {
  std::shared_ptr<TransferService> Transfer;
  std::shared_ptr<MigrationService> Migration;
  std::shared_ptr<ShellService> Shell;
  std::shared_ptr<LogService> Logs;
  // Told of every connection taken over, before the head goes out: the
  // transport lifts its head and idle deadlines there (a TLS connection's
  // Detach). Absent: nothing.
  std::function<void(const http::Request&, http::Stream&)> TakeOver;
  // The cancellation context handed to the services (the daemon's life).
  base::Context Ctx;
};

// "HTTP/1.1 200 OK" with the stream media type and nothing else.
inline constexpr std::string_view StreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.kelvra.shell\r\n\r\n";

// The MountStreams hook for `h`, which must stay at its address while the
// router lives (it is read for ActorOf and ShuttingDown on each request).
std::function<base::Error(http::Router&, api::Claims&)> Mount(const api::Handler* h, Streams s);

// Registers the stream routes on `router`, claiming each in `claims`.
base::Error mountStreams(const api::Handler* h, std::shared_ptr<const Streams> s, http::Router& router,
                         api::Claims& claims);

// The file name for Content-Disposition's filename*: unreserved ASCII kept,
// every other byte as %XX; "download" when empty.
std::string urlEscapeFilename(std::string_view name);

// A count parameter (cols, rows, lines): decimal digits only, at most 10000,
// above 0; anything else gives `def`.
int countParam(std::string_view v, int def);

}  // namespace kelvra::stream
