// A handshaken TLS connection as the HTTP engine's byte stream.
//
// The stream's Peer carries the remote address and, in `Transport`, the
// connection's verified client certificate as a `tls::PeerCert` (DER empty
// when the client sent none). Handlers read it back with `PeerOf`.
#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/stream.hpp"
#include "tls/tls.hpp"

namespace kelvra::tls {

std::shared_ptr<http::Stream> AsHTTPStream(std::shared_ptr<Conn> conn);

// The client certificate of the request's connection; null when the
// request did not come over TLS.
const PeerCert* PeerOf(const http::Request& r);

}  // namespace kelvra::tls
