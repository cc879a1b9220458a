/*
 * Registers two structs through KV_RECORD and checks what can then be learned and done at run
 * time. The first test reads the descriptor of Outer, writes one of its members through an untyped
 * pointer and calls its text function. The other two parse tag strings on their own and take a
 * typed value back out of an Any.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

struct Inner {
  std::string Host;
  int32_t Port = 0;
};
KV_RECORD(Inner, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Port, R"(json:"port,omitempty")"));

struct Outer {
  std::string Name;
  std::vector<Inner> Items;
  std::map<std::string, int64_t> Counts;
  std::optional<Inner> Main;
  std::string hidden;
  std::string Text() const { return "outer " + Name; }
};
// The order here is the index order the tests rely on: fields[0] is Name and fields[4] is hidden.
KV_RECORD(Outer, KV_FIELD(Name, R"(json:"name" cli:"name" doc:"The \"name\"")"),
          KV_FIELD(Items, R"(json:"items")"), KV_FIELD(Counts, R"(json:"counts")"),
          KV_FIELD(Main, R"(json:"main,omitempty")"), KV_FIELD(hidden, ""));

TEST(Record, DescribesMembersAndTags) {
  const TypeDesc* t = TypeOf<Outer>();
  // Compares pointers, so const and reference forms must share one descriptor, not merely an equal
  // one.
  ASSERT_EQ(t, TypeOf<const Outer&>());
  EXPECT_EQ(t->kind, Kind::Record);
  EXPECT_EQ(t->name, "Outer");
  ASSERT_EQ(t->fields.size(), 5u);
  EXPECT_EQ(t->fields[0].Tag("doc").value_or(""), "The \"name\"");
  EXPECT_EQ(t->fields[0].Tag("json").value_or(""), "name");
  EXPECT_FALSE(t->fields[0].Tag("arg").has_value());
  EXPECT_FALSE(t->fields[4].Public());
  EXPECT_EQ(t->fields[1].type()->name, "[]Inner");
  EXPECT_EQ(t->fields[2].type()->name, "map[string]int64");
  EXPECT_EQ(t->fields[3].type()->name, "*Inner");
  ASSERT_NE(t->text, nullptr);

  Outer o;
  o.Name = "x";
  *static_cast<std::string*>(t->fields[0].Get(static_cast<void*>(&o))) = "y";
  // The write has to land in o itself, so Get must yield the member's address and not a copy.
  EXPECT_EQ(o.Name, "y");
  EXPECT_EQ(t->text(&o), "outer y");
}

TEST(Record, ParsesGoTagSyntax) {
  struct Case {
    std::string tag;
    bool ok;
  } cases[] = {
      {R"(json:"a" cli:"b")", true},
      {R"(  json:"a,omitempty"   )", true},
      {R"(json:"a\"b")", true},
      {R"(json:a)", false},
      {R"(json:"a)", false},
      {R"(json "a")", false},
      {"", true},
  };
  for (auto& c : cases) EXPECT_EQ(ParseStructTag(c.tag).has_value(), c.ok) << c.tag;
  auto t = ParseStructTag(R"(json:"a\"b" required:"")");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Lookup("json").value_or(""), "a\"b");
  // A key with an empty value counts as present, unlike an absent key.
  ASSERT_TRUE(t->Lookup("required").has_value());
  EXPECT_EQ(*t->Lookup("required"), "");
}

TEST(Record, AnyHoldsTypedValues) {
  Any a = Any::Of(Inner{"h", 80});
  ASSERT_NE(a.Get<Inner>(), nullptr);
  // Asking for the wrong type gives null.
  EXPECT_EQ(a.Get<Outer>(), nullptr);
  EXPECT_EQ(a.Get<Inner>()->Port, 80);
  EXPECT_EQ(a.Type(), TypeOf<Inner>());
}

}  // namespace
}  // namespace kelvra::base
