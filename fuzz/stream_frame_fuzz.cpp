// Raw bytes as the panel's side of a stream: frames read in reads of varying
// size, each re-encoded and compared, resize payloads decoded as sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.hpp"
#include "stream/frame.hpp"

namespace {

// Gives the input back in reads of `step` bytes; collects writes.
class Bytes : public kelvra::http::Stream {
 public:
  Bytes(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  kelvra::base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, n_ - pos_});
    memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }
  kelvra::base::Error Write(std::string_view d) override {
    out.append(d);
    return nullptr;
  }
  void Interrupt() override {}
  void Close() override {}
  const kelvra::http::Peer& Peer() const override { return peer_; }
  size_t consumed() const { return pos_; }
  std::string out;

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0, step_;
  kelvra::http::Peer peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::stream;
  if (size == 0) return 0;
  Bytes in(data + 1, size - 1, 1 + data[0] % 64);
  for (;;) {
    size_t before = in.consumed();
    auto f = ReadShellFrame(in);
    if (!f) break;
    if (f->Payload.size() > MaxFramePayload) abort();
    Bytes again(nullptr, 0, 1);
    if (WriteShellFrame(again, f->Type, f->Payload)) abort();
    if (again.out.size() != in.consumed() - before ||
        memcmp(again.out.data(), data + 1 + before, again.out.size()) != 0)
      abort();
    if (f->Type == FrameResize) {
      ShellSize sz;
      (void)kelvra::base::UnmarshalJSON(f->Payload, sz);
    }
  }
  return 0;
}
