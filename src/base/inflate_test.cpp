#include "base/inflate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/deflate_testing.hpp"

namespace kelvra::base {
namespace {

std::string deflated(const std::string& text, int bits = 31) { return DeflateForTesting(text, 6, bits); }

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

struct Outcome {
  std::string out;
  std::string err;     // zlib's message, or empty
  bool whole = false;  // the last member ended and the input is used up
  size_t largest = 0;  // the most output one call gave
};

// Feeds `in` in pieces of `feed` bytes into an output buffer of `bound`
// bytes, starting a new member whenever one ends with input left.
Outcome run(std::string_view in, size_t feed, size_t bound, Inflater::Framing framing) {
  Inflater z(framing);
  Outcome o;
  std::string buf(bound, '\0');
  bool ended = false;
  for (size_t at = 0; at < in.size();) {
    z.SetInput(in.substr(at, feed));
    at += std::min(feed, in.size() - at);
    while (!z.Pending().empty() || !ended) {
      if (ended) {
        z.NextMember();
        ended = false;
      }
      const Inflater::Step step = z.Inflate(buf.data(), buf.size());
      o.out.append(buf.data(), step.produced);
      o.largest = std::max(o.largest, step.produced);
      if (step.err) {
        o.err = step.err.Message();
        return o;
      }
      ended = step.ended;
      if (step.Stalled() || (ended && z.Pending().empty())) break;
    }
  }
  o.whole = ended;
  return o;
}

TEST(Inflater, Cases) {
  const std::string a = sample(200000), b = sample(3000);
  const std::string two = deflated(a) + deflated(b);
  const std::string gz = deflated(a);
  struct Case {
    const char* name;
    std::string in;
    size_t feed, bound;
    Inflater::Framing framing;
    std::string out;  // what comes out (a prefix when cut or broken)
    bool whole;
    const char* err;
  };
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"one member", gz, 1 << 16, 1 << 16, Inflater::Framing::Gzip, a, true, ""},
      {"two members", two, 1 << 16, 1 << 16, Inflater::Framing::Gzip, a + b, true, ""},
      {"two members fed a byte at a time", two, 1, 1 << 16, Inflater::Framing::Gzip, a + b, true, ""},
      {"output bound of 7 bytes", two, 1 << 16, 7, Inflater::Framing::Gzip, a + b, true, ""},
      {"truncated", two.substr(0, two.size() - 5), 1 << 16, 1 << 16, Inflater::Framing::Gzip, a + b, false, ""},
      {"truncated in the first member", gz.substr(0, gz.size() / 2), 4096, 1 << 16, Inflater::Framing::Gzip, "",
       false, ""},
      {"garbage", "this is not gzip at all", 1 << 16, 1 << 16, Inflater::Framing::Gzip, "", false,
       "incorrect header check"},
      {"garbage after a member", gz + "junk", 1 << 16, 1 << 16, Inflater::Framing::Gzip, a, false,
       "incorrect header check"},
      {"damaged in the middle", damaged, 1 << 16, 1 << 16, Inflater::Framing::Gzip, "", false, "*"},
      {"zlib framing", deflated(b, 15), 1, 5, Inflater::Framing::Zlib, b, true, ""},
      {"raw framing", deflated(b, -15), 100, 1 << 16, Inflater::Framing::Raw, b, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.in, c.feed, c.bound, c.framing);
    EXPECT_LE(o.largest, c.bound);
    EXPECT_EQ(o.whole, c.whole);
    if (std::string_view(c.err) == "*") {
      EXPECT_FALSE(o.err.empty());
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    if (c.whole || !o.err.empty()) {
      if (c.out.empty()) continue;
      EXPECT_EQ(o.out, c.out);
    } else {
      // Cut off: everything before the cut came out, nothing invented.
      EXPECT_TRUE(std::string_view(a + b).starts_with(o.out));
      if (!c.out.empty()) { EXPECT_GE(o.out.size(), c.out.size() - 64 * 1024); }
    }
  }
}

TEST(Inflater, HeaderIsReadWithoutOutput) {
  const std::string gz = deflated(sample(1000));
  Inflater z;
  for (size_t at = 0; !z.HeaderDone(); ++at) {
    ASSERT_LT(at, gz.size());
    z.SetInput(std::string_view(gz).substr(at, 1));
    const Inflater::Step step = z.InflateHeader();
    ASSERT_FALSE(step.err);
    EXPECT_EQ(step.produced, 0u);
    ASSERT_EQ(step.used, 1u);
    if (z.HeaderDone()) { EXPECT_EQ(at, 9u); }  // the plain ten-byte header
  }
  Inflater bad;
  bad.SetInput("\x1f\x8c garbage");
  EXPECT_EQ(bad.InflateHeader().err.Message(), "incorrect header check");
}

}  // namespace
}  // namespace kelvra::base
