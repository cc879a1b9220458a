/*
 * Checks tag derivation and the named validators, the former through records declared here with
 * their tags. For refusals, each record holds a single member, and a table pairs its type with the
 * message expected; for success, one larger record carries many attributes and its fields are read
 * back by position. The validator tests call registerValidators before looking up its names, and
 * do so more than once in a process, so repeated registration has to work.
 */
#include "opreg/field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opreg/validator.hpp"

namespace kelvra::opreg {
namespace {

// One record per refusal; the member under test is always called X.
#define ONE_FIELD(Name, Type, tag) \
  struct Name {                    \
    Type X{};                      \
  };                               \
  KV_RECORD(Name, KV_FIELD(X, tag))

// A cli tag alone isn't enough: a public member must have a JSON name.
ONE_FIELD(NoJSON, std::string, R"(cli:"x")");
// Nothing stands before the comma, so the name is empty.
ONE_FIELD(OmitOnly, std::string, R"(json:",omitempty")");
ONE_FIELD(Dash, std::string, R"(json:"-")");
// 64 bits wide but unsigned, while Narrow below is signed but 32 bits: each fails one half of the
// integer test.
ONE_FIELD(Unsigned, uint64_t, R"(json:"x")");
ONE_FIELD(Narrow, int32_t, R"(json:"x")");
ONE_FIELD(List, std::vector<std::string>, R"(json:"x")");
ONE_FIELD(EnumOnInt, int64_t, R"(json:"x" enum:"1,2")");
ONE_FIELD(ArgZero, std::string, R"(json:"x" arg:"0")");
// Parses as a number but is below 1, while "one" below doesn't parse; both get the same kind of
// message.
ONE_FIELD(ArgNegative, std::string, R"(json:"x" arg:"-1")");
ONE_FIELD(ArgWord, std::string, R"(json:"x" arg:"one")");
// Bool defaults take what base::ParseBool reads, which includes "T" and "0" but not "yes".
ONE_FIELD(BadBool, bool, R"(json:"x" default:"yes")");
ONE_FIELD(BadInt, int64_t, R"(json:"x" default:"ten")");
ONE_FIELD(SecretYes, std::string, R"(json:"x" secret:"yes")");
// A bool is a supported type, so it is the empty tag that gets refused.
ONE_FIELD(StdinEmpty, bool, R"(json:"x" stdin:"")");
ONE_FIELD(RepeatOne, std::string, R"(json:"x" repeat:"1")");
// The value is right, so this gets past the exact test and fails on the type; RestBool does the
// same.
ONE_FIELD(RepeatInt, int64_t, R"(json:"x" repeat:"true")");
ONE_FIELD(RestFalse, std::string, R"(json:"x" rest:"false")");
ONE_FIELD(RestBool, bool, R"(json:"x" rest:"true")");
ONE_FIELD(AIYes, std::string, R"(json:"x" ai:"yes")");
// The value x has no quotes, so the tag can't be parsed and derive is not reached.
ONE_FIELD(Malformed, std::string, R"(json:"x" cli:x)");
// The first refusal in attribute order wins: repeat before secret.
ONE_FIELD(TwoFaults, std::string, R"(json:"x" secret:"no" repeat:"no")");

struct PrivateDoc {
  std::string x;
};
// The tag has a value, which is what makes it a refusal: an empty doc:"" would pass.
KV_RECORD(PrivateDoc, KV_FIELD(x, R"(doc:"hidden")"));

TEST(Fields, Refusals) {
  struct Case {
    const base::TypeDesc* type;
    std::string want;
  } cases[] = {
      {base::TypeOf<std::string>(), "parameters must be a struct, got string"},
      {base::TypeOf<std::vector<int64_t>>(), "parameters must be a struct, got slice"},
      {base::TypeOf<NoJSON>(), "field X needs a json tag"},
      {base::TypeOf<OmitOnly>(), "field X needs a json tag"},
      {base::TypeOf<Dash>(), "field X needs a json tag"},
      {base::TypeOf<Unsigned>(), "field X: unsupported type uint64"},
      {base::TypeOf<Narrow>(), "field X: unsupported type int32"},
      {base::TypeOf<List>(), "field X: unsupported type []string"},
      {base::TypeOf<EnumOnInt>(), "field X: enum is only supported on string fields, got int64"},
      {base::TypeOf<ArgZero>(), R"(field X: arg tag "0" must be a positive number)"},
      {base::TypeOf<ArgNegative>(), R"(field X: arg tag "-1" must be a positive number)"},
      {base::TypeOf<ArgWord>(), R"(field X: arg tag "one" must be a positive number)"},
      {base::TypeOf<BadBool>(), R"(field X: default "yes" is not a valid bool)"},
      {base::TypeOf<BadInt>(), R"(field X: default "ten" is not a valid int)"},
      {base::TypeOf<SecretYes>(), R"(field X: secret tag must be exactly "true", got "yes")"},
      {base::TypeOf<StdinEmpty>(), "field X: stdin tag must name the secret field it reads"},
      {base::TypeOf<RepeatOne>(), R"(field X: repeat tag must be exactly "true", got "1")"},
      {base::TypeOf<RepeatInt>(), "field X: repeat is only supported on string fields, got int64"},
      {base::TypeOf<RestFalse>(), R"(field X: rest tag must be exactly "true", got "false")"},
      {base::TypeOf<RestBool>(), "field X: rest is only supported on string fields, got bool"},
      {base::TypeOf<AIYes>(), R"(field X: ai tag must be exactly "-", got "yes")"},
      {base::TypeOf<TwoFaults>(), R"(field X: repeat tag must be exactly "true", got "no")"},
      {base::TypeOf<PrivateDoc>(),
       R"(field x is unexported but has a "doc" tag; unexported fields must carry no opreg tags)"},
  };
  for (const auto& c : cases) {
    auto got = Fields(c.type);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto bad = Fields(base::TypeOf<Malformed>());
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's detail open.
  EXPECT_EQ(bad.error().Message().rfind("field X: malformed struct tag", 0), 0u) << bad.error().Message();
}

struct Params {
  std::string Name;
  std::string note;  // private, carries only attributes opreg ignores
  std::string Type;
  int64_t CPU = 0;
  bool Force = false;
  std::string Password;
  bool PasswordStdin = false;
  std::string Words;
  std::string Owner;
};
// Nine members, of which note is private. Its ai, rest and repeat tags aren't among those refused
// there, so it is skipped without an error.
KV_RECORD(Params,
  KV_FIELD(Name, R"(json:"account" arg:"1" validate:"username" doc:"Account name")"),
  KV_FIELD(note, R"(ai:"-" rest:"true" repeat:"true" yaml:"note")"),
  KV_FIELD(Type, R"(json:"type,omitempty" cli:"type" enum:"user, reseller" default:"")"),
  KV_FIELD(CPU, R"(json:"cpu_percent" cli:"cpu" default:"-5" required:"")"),
  KV_FIELD(Force, R"(json:"force" cli:"-" default:"T" ai:"-")"),
  KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true" required:"give the password")"),
  KV_FIELD(PasswordStdin, R"(json:"password_stdin" cli:"password-stdin" stdin:"password" default:"0")"),
  KV_FIELD(Words, R"(json:"words" arg:"2" rest:"true" repeat:"true" required:"true")"),
  KV_FIELD(Owner, R"(json:"owner" cli:"owner")"));

TEST(Fields, DerivesEveryAttribute) {
  auto got = Fields(base::TypeOf<Params>());
  ASSERT_TRUE(got) << got.error().Message();
  const auto& f = *got;
  // Eight of the nine members: from the second entry on, the position in the list runs one behind
  // Index.
  ASSERT_EQ(f.size(), 8u);

  EXPECT_EQ(f[0].Index, 0);
  EXPECT_EQ(f[0].Name, "account");
  EXPECT_EQ(f[0].ArgPos, 1);
  EXPECT_EQ(f[0].Validate, "username");
  EXPECT_EQ(f[0].Doc, "Account name");
  EXPECT_TRUE(f[0].IsRequired());  // positional without default

  EXPECT_EQ(f[1].Index, 2);  // the private member counts
  EXPECT_EQ(f[1].Name, "type");
  EXPECT_EQ(f[1].CLIFlag, "type");
  // The blank after the comma in "user, reseller" stays part of the value.
  EXPECT_EQ(f[1].Enum, (std::vector<std::string>{"user", " reseller"}));
  EXPECT_TRUE(f[1].HasDefault);
  EXPECT_EQ(f[1].Default, "");
  EXPECT_FALSE(f[1].IsRequired());

  EXPECT_EQ(f[2].Kind, base::Kind::Int);
  EXPECT_TRUE(f[2].Required);
  // required:"" marks the field without giving it a message, and so does "true" on Words below.
  EXPECT_EQ(f[2].RequiredMsg, "");
  EXPECT_EQ(f[2].Default, "-5");

  // cli:"-" sets NoCLI and leaves the flag name empty, rather than storing "-".
  EXPECT_TRUE(f[3].NoCLI);
  EXPECT_EQ(f[3].CLIFlag, "");
  EXPECT_TRUE(f[3].AIWithheld);
  EXPECT_EQ(f[3].Kind, base::Kind::Bool);

  EXPECT_TRUE(f[4].Secret);
  EXPECT_TRUE(f[4].Required);
  EXPECT_EQ(f[4].RequiredMsg, "give the password");

  // Holds the JSON name of the secret field, not its member name Password.
  EXPECT_EQ(f[5].StdinFor, "password");
  EXPECT_TRUE(f[6].Rest);
  EXPECT_TRUE(f[6].Repeat);
  EXPECT_TRUE(f[6].Required);
  EXPECT_EQ(f[6].RequiredMsg, "");

  // Owner has only a JSON name and a flag, so the rest keeps its starting values.
  EXPECT_FALSE(f[7].IsRequired());
  EXPECT_FALSE(f[7].HasDefault);
}

// Several values sit on both sides of a limit: usernames of 2 and 3 characters, then of 16 and 17,
// and domain labels of 63 and 64. The last credential case shows only that 64 characters are
// refused.
TEST(Validators, TheRegisteredPatterns) {
  registerValidators();
  struct Case {
    const char* validator;
    std::string value;
    bool ok;
  } cases[] = {
      {"username", "bob", true},        {"username", "bo", false},
      {"username", "1bob", false},      {"username", "abcdefghijklmnop", true},
      {"username", "abcdefghijklmnopq", false},
      {"domain", "example.com", true},  {"domain", "a-b.example.co", true},
      {"domain", "Example.com", false}, {"domain", "example.com.", false},
      {"domain", "localhost", false},   {"domain", "example.c0m", false},
      {"domain", "-a.com", false},      {"domain", std::string(64, 'a') + ".com", false},
      {"domain", std::string(63, 'a') + ".com", true},
      {"dbname", "wp_1", true},         {"dbname", "", false},
      {"dbname", "abcdefghijklmnopq", false},
      {"credential", "cf.main-1_x", true}, {"credential", ".cf", false},
      {"credential", std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    const Validator* v = LookupValidator(c.validator);
    ASSERT_NE(v, nullptr) << c.validator;
    EXPECT_EQ(v->Matches(c.value), c.ok) << c.validator << " " << c.value;
  }
  // An unknown name gives null, which a caller must test before use.
  EXPECT_EQ(LookupValidator("nope"), nullptr);
  // The text belongs to the whole list: without "reseller" the lookup gives null.
  const std::string* m = EnumMessage({"user", "reseller", "admin"});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, "invalid type %q");
  EXPECT_EQ(EnumMessage({"user", "admin"}), nullptr);
}

// The domain validator holds names to what DNS carries beyond its pattern,
// and says why; every operation whose field declares validate:"domain"
// (websites, their aliases, zones) refuses with this text.
TEST(Validators, DomainsBeyondWhatDNSCarriesSayWhy) {
  registerValidators();
  const Validator* v = LookupValidator("domain");
  ASSERT_NE(v, nullptr);
  const std::string l63(63, 'a');
  // Three labels of 63 with their dots make 192; 57 more and the 4 of ".com" make 253, and name254
  // has one letter more.
  const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(57, 'a') + ".com";
  const std::string name254 = l63 + "." + l63 + "." + l63 + "." + std::string(58, 'a') + ".com";
  struct Case {
    // An empty refusal stands for an accepted name.
    std::string value, refusal;
  } cases[] = {
      {name253, ""},
      {name254, "invalid domain \"" + name254 + "\": the name is 254 octets; DNS carries 253"},
      {"xn--bcher-kva.example", ""},
      {"xn--a.example",
       "invalid domain \"xn--a.example\": \"xn--a\" is not a valid A-label (domain label has character forbidden "
       "in non-transitional mode (TR46))"},
      {"shop.xn--p1ai", ""},
      {"a_b.example", "invalid domain \"a_b.example\""},
  };
  for (const auto& c : cases) EXPECT_EQ(v->Refusal(c.value, c.value), c.refusal) << c.value;
}

// A pattern is compiled on first use: registering a broken one does not stop
// the program, and the registry's validation learns why it does not compile.
TEST(Validators, PatternsCompileOnFirstUse) {
  RegisterValidator("broken_for_test", "^(a$", "bad %q");
  const Validator* v = LookupValidator("broken_for_test");
  ASSERT_NE(v, nullptr);
  // Reports the compile error as text without ending the program, unlike Matches below.
  EXPECT_NE(v->PatternError(), "");
  // EXPECT_DEATH runs the statement in a child process, so its end there leaves this test running.
  EXPECT_DEATH(v->Matches("a"), "opreg: validator broken_for_test: bad pattern");
  // One broken entry must not spoil the others: username still compiles.
  registerValidators();
  EXPECT_EQ(LookupValidator("username")->PatternError(), "");
}

}  // namespace
}  // namespace kelvra::opreg
