#include "stream/frame.hpp"

#include "base/fmt.hpp"
#include "base/json.hpp"

namespace kelvra::stream {

namespace {

base::Error tooLarge(size_t n) {
  return base::Errorf("shell frame of %d bytes exceeds the %d byte limit", static_cast<uint64_t>(n),
                      static_cast<uint64_t>(MaxFramePayload));
}

// Fills buf[0..n); false with a nil error at end of input.
base::Error readFull(http::Stream& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) return ErrEndOfStream();
    got += *k;
  }
  return nullptr;
}

}  // namespace

const base::Error& ErrEndOfStream() {
  static const base::Error e = base::New("EOF");
  return e;
}

base::Error WriteShellFrame(http::Stream& w, uint8_t type, std::string_view payload) {
  if (payload.size() > MaxFramePayload) return tooLarge(payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  char head[5] = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto e = w.Write(std::string_view(head, sizeof head))) return e;
  if (!payload.empty()) return w.Write(payload);
  return nullptr;
}

base::Error WriteShellJSON(http::Stream& w, uint8_t type, base::Ref value) {
  auto text = base::TryMarshalJSON(value);
  if (!text) return text.error();
  return WriteShellFrame(w, type, *text);
}

base::Result<Frame> ReadShellFrame(http::Stream& r) {
  unsigned char head[5];
  if (auto e = readFull(r, reinterpret_cast<char*>(head), sizeof head)) return base::Fail(e);
  size_t n = (size_t(head[1]) << 24) | (size_t(head[2]) << 16) | (size_t(head[3]) << 8) | size_t(head[4]);
  if (n > MaxFramePayload) return base::Fail(tooLarge(n));
  Frame f;
  f.Type = head[0];
  if (n == 0) return f;
  f.Payload.resize(n);
  if (auto e = readFull(r, f.Payload.data(), n)) return base::Fail(e);
  return f;
}

}  // namespace kelvra::stream
