// The IMAP client's response reader and parsers over arbitrary server
// bytes: LIST, STATUS, SELECT and FETCH answers must be read or refused
// without crashing, within the literal and line ceilings.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fed_socket.hpp"
#include "livemig/imap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::livemig;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseListLine(text);
  (void)literalLength(text);
  (void)imapUnquote(imapNextAtom(text).first);

  kelvra::fuzzing::FedSocket server(data, size);
  if (server.fd() < 0) return 0;
  ::fcntl(server.fd(), F_SETFL, O_NONBLOCK);
  // The server's bytes answer whichever commands they happen to end: the
  // tags run c001 to c004.
  auto c = imapClient::fromFD(server.fd(), kelvra::base::Duration(kelvra::base::Duration::Second));
  (void)c->List();
  (void)c->Status("INBOX");
  (void)c->Fetch("INBOX");
  c.reset();
  return 0;
}
