// Raw bytes as the panel's side of a terminal stream, over the daemon's
// connection path (conn_fuzz.hpp): a shell request's head, the connection
// taken over by the stream route, then frames read by a shell service that
// decodes them as the real one does; each frame is re-encoded and read back
// equal, resize payloads are decoded as sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "conn_fuzz.hpp"
#include "stream/frame.hpp"
#include "stream/routes.hpp"

namespace {

using namespace kelvra;

struct FrameReader : stream::ShellService {
  base::Error Attach(const base::Context&, const stream::ShellRequest&, http::Stream& conn) override {
    for (;;) {
      auto f = stream::ReadShellFrame(conn);
      if (!f) break;
      if (f->Payload.size() > stream::MaxFramePayload) abort();
      fuzzing::Bytes again("", 1);
      if (stream::WriteShellFrame(again, f->Type, f->Payload)) abort();
      fuzzing::Bytes back(again.out, 7);
      auto g = stream::ReadShellFrame(back);
      if (!g || g->Type != f->Type || g->Payload != f->Payload || back.consumed() != again.out.size()) abort();
      if (f->Type == stream::FrameResize) {
        stream::ShellSize sz;
        (void)base::UnmarshalJSON(f->Payload, sz);
      }
    }
    return stream::WriteShellFrame(conn, stream::FrameStatus, "{}");
  }
};

const http::Handler& handler() {
  static api::Handler h;
  static http::Handler top = [] {
    h.ActorOf = [](const http::Request&) { return std::string("panel"); };
    h.ShuttingDown = [] { return false; };
    h.MountStreams = stream::Mount(&h, {.Shell = std::make_shared<FrameReader>()});
    return h.Mux()->release()->AsHandler();
  }();
  return top;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The step byte, the request's head, then the fuzzed frames.
  std::string raw(1, char(data[0]));
  raw += "POST /v1/shell?cols=80&rows=24 HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n";
  raw.append(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)fuzzing::ServeBytes(handler(), reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  return 0;
}
