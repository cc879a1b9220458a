#include "db/bytescan.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KELVRA_WIDE 1
#endif

namespace kelvra::db {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

uint16_t pairOf(char a, char b) {
  return static_cast<uint16_t>(static_cast<unsigned char>(fold(a)) | static_cast<unsigned char>(fold(b)) << 8);
}

}  // namespace

size_t firstOf(std::string_view s, char a, char b, char c) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < s.size() && s[i] != a && s[i] != b && s[i] != c) i++;
  return i;
}

wordSet::wordSet(std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    std::string lower;
    for (char c : w) lower += fold(c);
    pairs_.push_back(pairOf(lower.at(0), lower.at(1)));
    if (std::find(lanes_.begin(), lanes_.end(), pairs_.back()) == lanes_.end()) lanes_.push_back(pairs_.back());
    words_.push_back(std::move(lower));
  }
#if defined(KELVRA_WIDE)
  __builtin_cpu_init();
  wide_ = __builtin_cpu_supports("avx2");
#endif
  prefix_ = 4;
  for (const std::string& w : words_) prefix_ = std::min(prefix_, w.size());
  // Each prefix gets a bit of its own, round the eight again past eight; a
  // letter stands in both its cases.
  std::vector<std::string> prefixes;
  for (const std::string& w : words_)
    if (std::find(prefixes.begin(), prefixes.end(), w.substr(0, prefix_)) == prefixes.end())
      prefixes.push_back(w.substr(0, prefix_));
  for (size_t p = 0; p < prefixes.size(); p++) {
    const auto bit = static_cast<uint8_t>(1u << (p % 8));
    for (size_t k = 0; k < prefix_; k++) {
      const auto c = static_cast<unsigned char>(prefixes[p][k]);
      for (unsigned char v : {c, (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c}) {
        low_[k][v & 15] |= bit;
        high_[k][v >> 4] |= bit;
      }
    }
  }
}

uint32_t wordSet::at(std::string_view rest) const {
  uint32_t found = 0;
  const uint16_t pair = pairOf(rest[0], rest[1]);
  for (size_t i = 0; i < words_.size(); i++) {
    const std::string& w = words_[i];
    if (pairs_[i] != pair || w.size() > rest.size()) continue;
    size_t k = 2;
    while (k < w.size() && fold(rest[k]) == w[k]) k++;
    if (k == w.size()) found |= 1u << i;
  }
  return found;
}

#if defined(KELVRA_WIDE)
__attribute__((target("avx2"))) size_t wordSet::inWide(std::string_view line, uint32_t& found) const {
  __m256i low[4], high[4];
  for (size_t k = 0; k < prefix_; k++) {
    low[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low_[k])));
    high[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_[k])));
  }
  const __m256i nibble = _mm256_set1_epi8(15);
  size_t i = 0;
  for (; i + 32 + prefix_ - 1 <= line.size(); i += 32) {
    // The bits of the prefixes that may begin at each of the 32 positions.
    __m256i bits = _mm256_set1_epi8(-1);
    for (size_t k = 0; k < prefix_; k++) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line.data() + i + k));
      const __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(x, nibble));
      const __m256i hi = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
      bits = _mm256_and_si256(bits, _mm256_and_si256(lo, hi));
    }
    auto mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, _mm256_setzero_si256())));
    for (; mask != 0; mask &= mask - 1) found |= at(line.substr(i + static_cast<size_t>(__builtin_ctz(mask))));
  }
  return i;
}
#else
size_t wordSet::inWide(std::string_view, uint32_t&) const { return 0; }
#endif

uint32_t wordSet::In(std::string_view line) const {
  uint32_t found = 0;
  size_t i = wide_ ? inWide(line, found) : 0;
#if defined(__SSE2__)
  // The first two bytes of every word are compared as one 16-bit lane: the
  // lanes of the block at i are the pairs at even offsets, those of the
  // block at i + 1 the pairs at odd ones. Bytes with the 0x20 bit set
  // compare as lower-case letters; that also folds a few other bytes
  // together ('@' with '`', '_' with DEL), which the exact check sorts out.
  const __m128i caseBits = _mm_set1_epi8(0x20);
  __m128i pairs[32];
  const size_t n = lanes_.size();
  for (size_t w = 0; w < n; w++) pairs[w] = _mm_set1_epi16(static_cast<short>(lanes_[w] | 0x2020));
  auto load = [&](size_t at) {
    return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at)), caseBits);
  };
  // Two mask bits a lane: the lower one gives the offset.
  auto check = [&](size_t from, __m128i hits) {
    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0x5555u; m != 0; m &= m - 1)
      found |= at(line.substr(from + static_cast<size_t>(__builtin_ctz(m))));
  };
  // Thirty-two bytes a step: four blocks compared apart, so that no block
  // waits for another's comparisons.
  for (; i + 33 <= line.size(); i += 32) {
    const __m128i b0 = load(i), b1 = load(i + 1), b2 = load(i + 16), b3 = load(i + 17);
    __m128i h0 = _mm_setzero_si128(), h1 = h0, h2 = h0, h3 = h0;
    for (size_t w = 0; w < n; w++) {
      h0 = _mm_or_si128(h0, _mm_cmpeq_epi16(b0, pairs[w]));
      h1 = _mm_or_si128(h1, _mm_cmpeq_epi16(b1, pairs[w]));
      h2 = _mm_or_si128(h2, _mm_cmpeq_epi16(b2, pairs[w]));
      h3 = _mm_or_si128(h3, _mm_cmpeq_epi16(b3, pairs[w]));
    }
    check(i, h0);
    check(i + 1, h1);
    check(i + 16, h2);
    check(i + 17, h3);
  }
#endif
  for (; i + 1 < line.size(); i++)
    if (std::find(pairs_.begin(), pairs_.end(), pairOf(line[i], line[i + 1])) != pairs_.end())
      found |= at(line.substr(i));
  return found;
}

}  // namespace kelvra::db
