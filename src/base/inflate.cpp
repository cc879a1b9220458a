#include "base/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvra::base {

namespace {
// zlib counts in 32-bit units; larger pieces go through in turns.
constexpr size_t kMaxTurn = size_t{1} << 30;

uint32_t crcTail(uint32_t crc, const unsigned char* p, size_t n) {
  while (n > 0) {
    const auto k = static_cast<z_size_t>(std::min(n, kMaxTurn));
    crc = static_cast<uint32_t>(crc32_z(crc, p, k));
    p += k;
    n -= k;
  }
  return crc;
}

#if defined(__x86_64__)
// The CRC-32 of gzip over n bytes (n >= 64, a multiple of 16) by carry-less
// multiplication: four lanes of sixteen bytes folded 64 bytes at a time, then
// into one, then reduced to 32 bits (Barrett). `s` is the register, that is
// the CRC inverted.
__attribute__((target("pclmul,sse4.1"))) uint32_t crcFolded(uint32_t s, const unsigned char* p, size_t n) {
  const __m128i k21 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4), k43 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124), barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i x[4] = {_mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(s))), load(p + 16), load(p + 32),
                  load(p + 48)};
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64)
    for (int l = 0; l < 4; l++)
      x[l] = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x[l], k21, 0x00), _mm_clmulepi64_si128(x[l], k21, 0x11)),
                           load(p + 16 * l));
  __m128i r = x[0];
  for (int l = 1; l < 4; l++)
    r = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, k43, 0x00), _mm_clmulepi64_si128(r, k43, 0x11)), x[l]);
  for (; n >= 16; p += 16, n -= 16)
    r = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, k43, 0x00), _mm_clmulepi64_si128(r, k43, 0x11)), load(p));
  r = _mm_xor_si128(_mm_srli_si128(r, 8), _mm_clmulepi64_si128(k43, r, 0x01));
  r = _mm_xor_si128(_mm_srli_si128(r, 4), _mm_clmulepi64_si128(_mm_and_si128(r, low32), k5, 0x00));
  const __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(r, low32), barrett, 0x10), low32);
  r = _mm_xor_si128(r, _mm_clmulepi64_si128(t, barrett, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(r, 1));
}

bool carryless() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 64 && carryless()) {
    const size_t folded = n & ~size_t{15};
    crc = ~crcFolded(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return crcTail(crc, p, n);
}

struct Inflater::State {
  z_stream z{};
  gz_header head{};
  bool ok = false;
  bool gzip = false;
  // Once zlib has read (and checked) a member's header, the check of its
  // data is taken here, with the faster CRC: the CRC and size of the output
  // so far, and the last input bytes used, which hold the trailer at the end.
  bool own = false;
  uint32_t crc = 0;
  uint64_t size = 0;
  unsigned char tail[8] = {};
  Bytef none = 0;
};

Inflater::Inflater(Framing framing) : z_(std::make_unique<State>()) {
  const int bits = framing == Framing::Gzip ? 15 + 16 : framing == Framing::Zlib ? 15 : -15;
  z_->ok = inflateInit2(&z_->z, bits) == Z_OK;
  z_->gzip = framing == Framing::Gzip;
  if (z_->ok && z_->gzip) inflateGetHeader(&z_->z, &z_->head);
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
  State& st = *z_;
  if (!headerOnly && st.gzip && !st.own) {
    if (!HeaderDone()) {
      // zlib reads the header alone first, checking it as always.
      step = run(nullptr, 0, true);
      if (step.err || !HeaderDone()) return step;
    }
    inflateValidate(&st.z, 0);
    st.own = true;
    st.crc = 0;
    st.size = 0;
  }
  z_stream& z = st.z;
  const size_t give = std::min(pending_.size(), kMaxTurn), room = std::min(n, kMaxTurn);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending_.data()));
  z.avail_in = static_cast<uInt>(give);
  z.next_out = headerOnly ? &st.none : reinterpret_cast<Bytef*>(out);
  z.avail_out = headerOnly ? 0 : static_cast<uInt>(room);
  const int rc = inflate(&z, headerOnly ? Z_BLOCK : Z_NO_FLUSH);
  const size_t used = give - z.avail_in, produced = headerOnly ? 0 : room - z.avail_out;
  // The last eight bytes used, across calls.
  if (used >= sizeof st.tail) {
    std::memcpy(st.tail, pending_.data() + used - sizeof st.tail, sizeof st.tail);
  } else if (used > 0) {
    std::memmove(st.tail, st.tail + used, sizeof st.tail - used);
    std::memcpy(st.tail + sizeof st.tail - used, pending_.data(), used);
  }
  pending_.remove_prefix(used);
  step.used += used;
  step.produced = produced;
  if (st.own) {
    st.crc = Crc32(st.crc, std::string_view(out, produced));
    st.size += produced;
  }
  if (rc == Z_STREAM_END) {
    step.ended = true;
    if (st.own) {
      // The trailer: the CRC and the size (modulo 2^32), little-endian, with
      // zlib's words for a mismatch.
      auto word = [&](int at) {
        return static_cast<uint32_t>(st.tail[at]) | static_cast<uint32_t>(st.tail[at + 1]) << 8 |
               static_cast<uint32_t>(st.tail[at + 2]) << 16 | static_cast<uint32_t>(st.tail[at + 3]) << 24;
      };
      if (word(0) != st.crc) step.err = New("incorrect data check");
      else if (word(4) != static_cast<uint32_t>(st.size)) step.err = New("incorrect length check");
      if (step.err) step.ended = false;
    }
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    step.err = New(z.msg ? z.msg : zError(rc));
  }
  return step;
}

Inflater::Step Inflater::Inflate(char* out, size_t n) { return run(out, n, false); }

Inflater::Step Inflater::InflateHeader() { return run(nullptr, 0, true); }

bool Inflater::HeaderDone() const { return Ok() && z_->head.done != 0; }

void Inflater::NextMember() {
  if (!Ok()) return;
  inflateReset(&z_->z);
  if (z_->gzip) {
    inflateValidate(&z_->z, 1);  // the next header is zlib's to check
    z_->own = false;
    z_->head = gz_header{};
    inflateGetHeader(&z_->z, &z_->head);
  }
}

}  // namespace kelvra::base
