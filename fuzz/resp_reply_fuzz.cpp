// The RESP reply reader over arbitrary server bytes: it must refuse or read
// every input without crashing, within its ceilings.
#include <cstddef>
#include <cstdint>

#include "fed_socket.hpp"
#include "resp/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvra::fuzzing::FedSocket server(data, size);
  if (server.fd() < 0) return 0;
  auto conn = kelvra::resp::Conn::FromFD(server.fd(), kelvra::base::Duration(kelvra::base::Duration::Second));
  for (int i = 0; i < 4; ++i) {
    auto [v, err] = conn->Cmd("PING");
    if (err && v.Kind != '-') break;
  }
  conn->Close();
  return 0;
}
