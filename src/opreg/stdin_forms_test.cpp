/*
 * Feeds hand-built field lists to StdinForms, without any registry. One test checks a mixed list
 * that succeeds, with its order and companions; the other runs a table of bad lists and compares
 * the whole refusal text, so rewording a message in StdinForms means changing the table too.
 */
#include "opreg/stdin_forms.hpp"

#include <gtest/gtest.h>

namespace kelvra::opreg {
namespace {

// An empty flag makes a secret that gets a form only through a declared companion.
Field secret(std::string name, std::string flag, base::Kind kind = base::Kind::String) {
  Field f;
  f.Name = std::move(name);
  f.CLIFlag = std::move(flag);
  f.Kind = kind;
  f.Secret = true;
  return f;
}
// Leaves Secret false; an empty stdin_for makes an ordinary flag field.
Field flagField(std::string name, std::string flag, base::Kind kind, std::string stdin_for = "") {
  Field f;
  f.Name = std::move(name);
  f.CLIFlag = std::move(flag);
  f.Kind = kind;
  f.StdinFor = std::move(stdin_for);
  return f;
}

TEST(StdinForms, DerivesAndSorts) {
  Field value = secret("value", "value");
  Field hidden = secret("secret", "");
  // Seven fields give four forms. The first pass pairs "stdin" with value and "secret-stdin" with
  // secret; the second adds "password-stdin" without a companion and "key-stdin" with key_stdin,
  // then sorting puts "key-stdin" first.
  auto forms = StdinForms({secret("password", "password"), value, flagField("stdin", "stdin", base::Kind::Bool, "value"),
                           hidden, flagField("secret_stdin", "secret-stdin", base::Kind::Bool, "secret"),
                           secret("key", "key"), flagField("key_stdin", "key-stdin", base::Kind::Bool)});
  ASSERT_TRUE(forms) << forms.error().Message();
  ASSERT_EQ(forms->size(), 4u);
  EXPECT_EQ((*forms)[0].Flag, "key-stdin");
  EXPECT_EQ((*forms)[0].Companion->Name, "key_stdin");  // the field with that flag carries it
  EXPECT_EQ((*forms)[1].Flag, "password-stdin");
  EXPECT_FALSE((*forms)[1].Companion);
  EXPECT_EQ((*forms)[2].Flag, "secret-stdin");
  EXPECT_EQ((*forms)[2].Secret.Name, "secret");
  EXPECT_EQ((*forms)[3].Flag, "stdin");
  EXPECT_EQ((*forms)[3].Secret.Name, "value");
}

TEST(StdinForms, RefusesBadDeclarations) {
  using K = base::Kind;
  // A string that is not secret, so naming it in StdinFor passes the lookup by name and fails on
  // the secret check.
  Field plain = flagField("plain", "plain", K::String);
  struct Case {
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {{flagField("s", "s", K::Bool, "nope")}, "field \"s\": stdin:\"nope\" names no field"},
      {{plain, flagField("s", "s", K::Bool, "plain")},
       "field \"s\": stdin:\"plain\" names a field that is not a secret string"},
      {{secret("pw", ""), flagField("s", "s", K::String, "pw")},
       "field \"s\": a stdin companion must be a bool with a cli flag"},
      {{secret("pw", ""), flagField("a", "a", K::Bool, "pw"), flagField("b", "b", K::Bool, "pw")},
       "field \"b\": secret \"pw\" already has a stdin form"},
      {{secret("n", "n", K::Int)}, "field \"n\": a secret with a cli flag must be a string"},
      {{secret("pw", "pw"), flagField("x", "pw-stdin", K::String)},
       "field \"x\": flag --pw-stdin is the stdin form of \"pw\" and must be a bool"},
      {{secret("pw", "pw"), secret("other", ""), flagField("x", "pw-stdin", K::Bool, "other")},
       "field \"x\": flag --pw-stdin reads like the stdin form of \"pw\" but declares stdin:\"other\""},
  };
  // Each list breaks one rule, since only the first refusal is returned. The assertion on r must
  // come before error() is read, and it ends the test at the first list that is wrongly accepted.
  for (const auto& c : cases) {
    auto r = StdinForms(c.fields);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kelvra::opreg
