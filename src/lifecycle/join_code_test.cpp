/*
 * Checks the join code from both sides: codes built by Encode must come back unchanged, and
 * altered or hand-written ones must be refused with the exact message. The refusals are split in
 * two. DecodeRefusals damages the text around a good payload, while PayloadRefusals gives bad
 * payloads a correct checksum, so that they get past that check and reach the later ones. Expiry
 * is tested with fixed times, so no result depends on the clock.
 */
#include "lifecycle/join_code.hpp"

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "base/fmt.hpp"

namespace kelvra::lifecycle::join {
namespace {

// Both messages are written out here because the ones in the source cannot be reached from a test;
// a change of wording there has to be made here too.
const char* const kNotACode = "that does not look like a Kelvra join code (expected kelvra1.<code>.<checksum>)";
const char* const kDamaged = "this join code is incomplete or was altered in transit";

// Webserver, Profile, ACMEEmail and PanelIPs stay empty and are left out of the JSON. The fixed
// expiry does not disturb the Decode tests, since Decode never compares it with the present time.
Code sample() {
  return Code{.V = 1,
              .Panel = "https://panel.example.com",
              .CA = "ca.example.com:9443",
              .Token = "node1.0123456789abcdef0123456789abcdef.89abcdef01234567",
              .Roles = {"web", "db"},
              .FQDN = "node1.example.com",
              .Expires = *base::ParseRFC3339("2026-05-01T12:00:00Z"),
              .Provision = "prov-7"};
}

TEST(JoinCode, RoundTripAndWhiteSpaceAnywhere) {
  const std::string code = Encode(sample());
  auto c = Decode(code);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Panel, "https://panel.example.com");
  EXPECT_EQ(c->Roles, (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(c->Provision, "prov-7");
  EXPECT_EQ(c->Expires.Unix(), sample().Expires.Unix());

  std::string wrapped;
  // The breaks fall inside the tag as well: after index 3, 5 and 7 the text reads "kelv", a line
  // feed, "ra", a space and a tab, then "1." and the wider spaces. Removing only the space around
  // the three fields would not pass.
  for (size_t i = 0; i < code.size(); i++) {
    wrapped += code[i];
    if (i % 17 == 3) wrapped += "\n";
    if (i % 23 == 5) wrapped += " \t";
    if (i % 31 == 7) wrapped += "\u00a0\u2028\r\n";
  }
  auto again = Decode("  " + wrapped + "\n");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Token, sample().Token);
}

TEST(JoinCode, DecodeRefusals) {
  const std::string code = Encode(sample());
  // The base64url alphabet has no dot, so the first and the last dot enclose exactly the payload.
  const size_t d1 = code.find('.'), d2 = code.rfind('.');
  const std::string payload = code.substr(d1 + 1, d2 - d1 - 1), sum = code.substr(d2 + 1);
  // A checksum made of digits alone has no upper-case form that differs, so the case below falls
  // back to "00000000" then.
  std::string upperSum = sum;
  for (char& ch : upperSum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"KELVRA1." + payload + "." + sum, kNotACode},
      {"kelvra2." + payload + "." + sum, kNotACode},
      {"kelvra1." + payload, kNotACode},
      {"kelvra1." + payload + "." + sum + ".x", kNotACode},
      {"", kNotACode},
      {"kelvra1." + payload + "." + (sum == upperSum ? "00000000" : upperSum), kDamaged},
      {"kelvra1." + payload + "x." + sum, kDamaged},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

// A code for a hand-written payload, its checksum made the way Encode makes it.
std::string codeFor(std::string_view json, bool pad = false) {
  // The padding goes on before CodeText computes the checksum, so the checksum matches and the
  // refusal has to come from the base64url decoder. The padded case has 64 bytes of JSON, which
  // make 86 characters, and two "=" bring them to 88.
  std::string payload = base::Base64URL(json);
  if (pad)
    while (payload.size() % 4) payload += '=';
  return CodeText(payload);
}

TEST(JoinCode, PayloadRefusals) {
  // In order: padding, a missing required field, an expiry that is no time, a version given as a
  // string, and text that is not JSON. The last two pin the order of the checks, {"v":2} above
  // all: it lacks each required field and must still get the version message.
  struct Case {
    std::string json;
    bool pad;
    std::string want;
  } cases[] = {
      {R"({"v":1,"p":"https://p","c":"ca","t":"a.b.c","f":"n.example.com"})", true, kDamaged},
      {R"({"v":1,"p":"https://p","c":"ca","t":"a.b.c"})", false, kDamaged},
      {R"({"v":1,"p":"https://p","c":"ca","t":"a.b.c","f":"n","x":"tomorrow"})", false, kDamaged},
      {R"({"v":"1","p":"https://p","c":"ca","t":"a.b.c","f":"n"})", false, kDamaged},
      {R"(not json)", false, kDamaged},
      {R"({"p":"https://p","c":"ca","t":"a.b.c","f":"n"})", false,
       "this join code is version 0 and this agent understands version 1 — update kelvctl (`apt-get update && "
       "apt-get install --only-upgrade kelvra-agent`)"},
      {R"({"v":2})", false,
       "this join code is version 2 and this agent understands version 1 — update kelvctl (`apt-get update && "
       "apt-get install --only-upgrade kelvra-agent`)"},
  };
  for (const auto& c : cases) {
    auto r = Decode(codeFor(c.json, c.pad));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
  // An unknown key such as zz is ignored, and a missing x leaves the zero time, which passes
  // Validate even in 2999.
  auto ok = Decode(codeFor(R"({"v":1,"p":"https://p","c":"ca","t":"a.b.c","f":"n","zz":[1,2]})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->Expires.IsZero());
  EXPECT_FALSE(ok->Validate(*base::ParseRFC3339("2999-01-01T00:00:00Z")));
}

TEST(JoinCode, ValidateAtTheInstantAndOneSecondLater) {
  Code c = sample();
  EXPECT_FALSE(c.Validate(c.Expires));
  base::Error late = c.Validate(c.Expires.Add(base::Duration(base::Duration::Second)));
  ASSERT_TRUE(late);
  EXPECT_TRUE(base::Is(late, ErrCodeExpired()));
  EXPECT_EQ(late.Message(),
            "this join code has expired (it was valid until 2026-05-01T12:00:00Z) — issue a new one from the panel");
  // The same instant two hours east, 14:00 on the local clock, must still be printed as 12:00 UTC.
  c.Expires = c.Expires.In(7200, "CEST");
  EXPECT_EQ(c.Validate(c.Expires.Add(base::Duration(base::Duration::Second))).Message(),
            "this join code has expired (it was valid until 2026-05-01T12:00:00Z) — issue a new one from the panel");
}

TEST(JoinCode, CAFingerprint) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"node1.0123456789abcdef0123456789abcdef.89abcdef01234567", "89abcdef01234567"},
      {"node1.secret", ""},
      {"a.b.c.d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Code{.Token = c.token}.CAFingerprint(), c.want) << c.token;
}

}  // namespace
}  // namespace kelvra::lifecycle::join
