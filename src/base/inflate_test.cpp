/*
 * Inflates data compressed on the spot and checks the text, the end state and the error message. A
 * driver loop feeds the inflater in pieces of a chosen size and moves on from member to member as
 * a real caller would, so the same data can be tried with tiny inputs and tiny outputs. Other
 * tests compare the CRC with zlib's own, flip single bits in trailers and headers, and read a
 * header byte by byte.
 */
#include "base/inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/deflate_testing.hpp"

namespace kelvra::base {
namespace {

// The bits select the framing as in Inflater's constructor: 31 (15 + 16) is gzip, 15 zlib and -15
// raw.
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
  // Kept across pieces: when a member ends exactly with its piece, the next piece has to start
  // with NextMember.
  bool ended = false;
  for (size_t at = 0; at < in.size();) {
    z.SetInput(in.substr(at, feed));
    at += std::min(feed, in.size() - at);
    // Goes on with no input left while the member hasn't ended, since zlib may still hold output
    // that didn't fit the buffer. A stalled step then ends the loop.
    while (!z.Pending().empty() || !ended) {
      if (ended) {
        z.NextMember();
        ended = false;
      }
      const Inflater::Step step = z.Inflate(buf.data(), buf.size());
      // Taken before the error is looked at, so output made ahead of the damage is kept; "garbage
      // after a member" relies on this.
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
  // Where zlib notices this damage depends on the compressed bytes, so the case accepts any
  // message, written "*".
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
      // With no expected text given, the output isn't compared at all.
      if (c.out.empty()) continue;
      EXPECT_EQ(o.out, c.out);
    } else {
      // Cut off: everything before the cut came out, nothing invented.
      EXPECT_TRUE(std::string_view(a + b).starts_with(o.out));
      // The truncated case expects 203000 bytes and so demands at least 137464. The subtraction is
      // unsigned, so the expected text of a cut case must be at least 64 KiB long.
      if (!c.out.empty()) { EXPECT_GE(o.out.size(), c.out.size() - 64 * 1024); }
    }
  }
}

TEST(Inflater, Crc32IsZlibs) {
  std::string data;
  for (int i = 0; i < 5000; i++) data += static_cast<char>(i * 2654435761u >> 24);
  // The lengths cross the points where Crc32 changes its path: below 64 bytes zlib does it all,
  // while 100 bytes are split into 96 folded and a tail of 4. The four offsets give unaligned
  // starts.
  for (size_t at = 0; at < 4; at++)
    for (size_t n = 0; n + at <= 700; n++)
      for (uint32_t from : {0u, 0x12345678u}) {
        const std::string_view d = std::string_view(data).substr(at, n);
        ASSERT_EQ(Crc32(from, d), crc32_z(from, reinterpret_cast<const Bytef*>(d.data()), d.size()))
            << n << " bytes from " << at;
      }
  // The result of one call must serve as the start of the next, here for 1000 and then 4000 bytes.
  EXPECT_EQ(Crc32(Crc32(0, std::string_view(data).substr(0, 1000)), std::string_view(data).substr(1000)),
            crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A member's header is zlib's to check; its data's CRC and size are checked
// at its end with zlib's words, in every member, however the input is fed.
TEST(Inflater, ChecksOfEveryMember) {
  const std::string a = sample(100000), b = sample(5000);
  const std::string gz = deflated(a), second = deflated(b);
  std::string badCrc = gz, badSize = gz, badSecond = gz + second;
  // A member ends with four bytes of CRC and four of size, low byte first. So size() - 8 is the
  // first CRC byte, size() - 1 the top byte of the size, and size() - 5 the last CRC byte of the
  // second member.
  badCrc[badCrc.size() - 8] ^= 1;
  badSize[badSize.size() - 1] ^= 1;
  badSecond[badSecond.size() - 5] ^= 1;
  // A header with its own CRC (FHCRC), right and wrong.
  std::string head("\x1f\x8b\x08\x02\0\0\0\0\0\x03", 10);
  // Only the low 16 bits go into the header, low byte first.
  const uLong hcrc = crc32_z(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
  const uLong dcrc = crc32_z(0, reinterpret_cast<const Bytef*>(b.data()), b.size());
  std::string trailer;
  for (int i = 0; i < 4; i++) trailer += static_cast<char>(dcrc >> (8 * i));
  for (int i = 0; i < 4; i++) trailer += static_cast<char>(b.size() >> (8 * i));
  const std::string body = deflated(b, -15) + trailer;
  const std::string withHcrc = head + static_cast<char>(hcrc) + static_cast<char>(hcrc >> 8) + body;
  // The case below puts this member after a good one. Its error shows only if NextMember turns
  // zlib's checking back on, as it is off while the first member's data is read.
  const std::string badHcrc = head + static_cast<char>(hcrc ^ 1) + static_cast<char>(hcrc >> 8) + body;
  struct Case {
    const char* name;
    std::string in, out, err;
  } cases[] = {
      {"the data's CRC", badCrc, "", "incorrect data check"},
      {"the size", badSize, "", "incorrect length check"},
      {"the second member's CRC", badSecond, "", "incorrect data check"},
      {"a header with its CRC", withHcrc + gz, b + a, ""},
      {"a header with a wrong CRC", gz + badHcrc, "", "header crc mismatch"},
  };
  // Feeds of 1 and 7 bytes split the eight-byte trailer, so the inflater has to gather it over
  // several calls.
  for (const Case& c : cases)
    for (size_t feed : {size_t{1}, size_t{7}, size_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + " fed " + std::to_string(feed));
      const Outcome o = run(c.in, feed, 4096, Inflater::Framing::Gzip);
      EXPECT_EQ(o.err, c.err);
      if (c.err.empty()) {
        EXPECT_TRUE(o.whole);
        EXPECT_EQ(o.out, c.out);
      }
    }
}

TEST(Inflater, HeaderIsReadWithoutOutput) {
  const std::string gz = deflated(sample(1000));
  Inflater z;
  // One byte per call: the header state must survive between calls, and each byte must be used
  // although no output is made.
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
  // The second byte of the gzip signature is wrong, 0x8c for 0x8b, so the header is refused at
  // once.
  bad.SetInput("\x1f\x8c garbage");
  EXPECT_EQ(bad.InflateHeader().err.Message(), "incorrect header check");
}

}  // namespace
}  // namespace kelvra::base
