#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "http/text_stream_testing.hpp"
#include "stream/frame.hpp"
#include "stream/routes.hpp"

namespace kelvra::stream {
namespace {

using http::TextStream;

std::string header(uint8_t type, uint32_t n) {
  return {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Frame, WireForms) {
  TextStream s;
  ASSERT_FALSE(WriteShellFrame(s, FrameData, ""));
  EXPECT_EQ(s.out, std::string(5, '\0'));
  EXPECT_EQ(s.writes, 1);
  s.out.clear();
  ASSERT_FALSE(WriteShellJSONOf(s, FrameResize, ShellSize{120, 40}));
  EXPECT_EQ(s.out, header(1, 22) + R"({"cols":120,"rows":40})");
  s.out.clear();
  ASSERT_FALSE(WriteShellJSONOf(s, FrameStatus, ShellStatus{"session ended", 0}));
  EXPECT_EQ(s.out.substr(5), R"({"message":"session ended"})");
  s.out.clear();
  ASSERT_FALSE(WriteShellJSONOf(s, FrameStatus, ShellStatus{"session ended", -1}));
  EXPECT_EQ(s.out.substr(5), R"({"message":"session ended","code":-1})");
}

TEST(Frame, LimitIsOneMebibyteInclusive) {
  std::string max(MaxFramePayload, 'x');
  TextStream w;
  ASSERT_FALSE(WriteShellFrame(w, FrameData, max));
  EXPECT_EQ(w.writes, 2);
  TextStream r(w.out, 4096);
  auto f = ReadShellFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload.size(), MaxFramePayload);

  TextStream big;
  auto e = WriteShellFrame(big, FrameData, max + "x");
  EXPECT_EQ(e.Message(), "shell frame of 1048577 bytes exceeds the 1048576 byte limit");
  EXPECT_TRUE(big.out.empty());

  TextStream announced(header(0, 1048577) + "abc");
  auto g = ReadShellFrame(announced);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "shell frame of 1048577 bytes exceeds the 1048576 byte limit");
}

TEST(Frame, ReadsEndsAndSequences) {
  struct Case {
    std::string in;
    bool eof;
  } cases[] = {{"", true}, {header(0, 4).substr(0, 3), true}, {header(0, 4) + "ab", true}};
  for (const auto& c : cases) {
    TextStream s(c.in);
    auto f = ReadShellFrame(s);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrEndOfStream())) << f.error().Message();
  }
  // Frames follow each other directly, whatever the read sizes.
  TextStream s(header(0, 2) + "hi" + header(7, 0) + header(1, 1) + "{", 1);
  auto a = ReadShellFrame(s), b = ReadShellFrame(s), c = ReadShellFrame(s);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Payload, "hi");
  EXPECT_EQ(b->Type, 7);
  EXPECT_EQ(b->Payload, "");
  EXPECT_EQ(c->Type, 1);
  EXPECT_EQ(c->Payload, "{");
  EXPECT_FALSE(ReadShellFrame(s));
}

TEST(Params, FileNameEscaping) {
  EXPECT_EQ(urlEscapeFilename("my résumé.pdf"), "my%20r%C3%A9sum%C3%A9.pdf");
  EXPECT_EQ(urlEscapeFilename(""), "download");
  EXPECT_EQ(urlEscapeFilename("a-b_c~d.E9"), "a-b_c~d.E9");
  EXPECT_EQ(urlEscapeFilename("\"x/y\""), "%22x%2Fy%22");
}

TEST(Params, CountRule) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"", 80}, {"0", 80}, {"-5", 80}, {"+5", 80}, {" 5", 80}, {"12a", 80},
               {"10001", 80}, {"10000", 10000}, {"120", 120}, {"007", 7}, {"99999999999999", 80}};
  for (const auto& c : cases) EXPECT_EQ(countParam(c.in, 80), c.want) << c.in;
  EXPECT_EQ(countParam("20000", 0), 0);
}

}  // namespace
}  // namespace kelvra::stream
