#include "base/inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace kelvra::base {

namespace {
// zlib counts in 32-bit units; larger pieces go through in turns.
constexpr size_t kMaxTurn = size_t{1} << 30;
}  // namespace

struct Inflater::State {
  z_stream z{};
  gz_header head{};
  bool ok = false;
  Bytef none = 0;
};

Inflater::Inflater(Framing framing) : z_(std::make_unique<State>()) {
  const int bits = framing == Framing::Gzip ? 15 + 16 : framing == Framing::Zlib ? 15 : -15;
  z_->ok = inflateInit2(&z_->z, bits) == Z_OK;
  if (z_->ok && framing == Framing::Gzip) inflateGetHeader(&z_->z, &z_->head);
}

Inflater::~Inflater() {
  if (z_ && z_->ok) inflateEnd(&z_->z);
}

Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

bool Inflater::Ok() const { return z_ && z_->ok; }

void Inflater::SetInput(std::string_view in) { pending_ = in; }

Inflater::Step Inflater::run(char* out, size_t n, bool headerOnly) {
  Step step;
  if (!Ok()) {
    step.err = New("zlib could not start");
    return step;
  }
  z_stream& z = z_->z;
  const size_t give = std::min(pending_.size(), kMaxTurn), room = std::min(n, kMaxTurn);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending_.data()));
  z.avail_in = static_cast<uInt>(give);
  z.next_out = headerOnly ? &z_->none : reinterpret_cast<Bytef*>(out);
  z.avail_out = headerOnly ? 0 : static_cast<uInt>(room);
  const int rc = inflate(&z, headerOnly ? Z_BLOCK : Z_NO_FLUSH);
  step.used = give - z.avail_in;
  step.produced = headerOnly ? 0 : room - z.avail_out;
  pending_.remove_prefix(step.used);
  if (rc == Z_STREAM_END) step.ended = true;
  else if (rc != Z_OK && rc != Z_BUF_ERROR) step.err = New(z.msg ? z.msg : zError(rc));
  return step;
}

Inflater::Step Inflater::Inflate(char* out, size_t n) { return run(out, n, false); }

Inflater::Step Inflater::InflateHeader() { return run(nullptr, 0, true); }

bool Inflater::HeaderDone() const { return Ok() && z_->head.done != 0; }

void Inflater::NextMember() {
  if (Ok()) inflateReset(&z_->z);
}

}  // namespace kelvra::base
