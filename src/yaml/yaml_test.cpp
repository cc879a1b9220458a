/*
 * Pins the YAML writer and reader down by exact output, by reading emitted text back and by exact
 * error messages. Record types declared here carry the layout and omit rules through ToYAML, while
 * the quoting and round-trip cases build Nodes by hand and hand them to Emit. The reading cases
 * start from literal text and look at a scalar's content, its quoted flag and its line. The cases
 * share no state, so their order does not matter.
 */
#include "yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/duration.hpp"

namespace kelvra::yaml {
namespace {

using base::Node;

struct Inner {
  std::string Host;
  int64_t Priority = 0;
};
KV_RECORD(Inner, KV_FIELD(Host, R"(yaml:"host")"), KV_FIELD(Priority, R"(yaml:"priority,omitempty")"));

struct Sample {
  std::string Name;
  std::vector<std::string> Roles;
  std::map<std::string, std::string> Settings;
  Inner Section;
  // Stays at its defaults, so that omitempty is exercised on a record whose members are all empty.
  Inner Empty;
  std::optional<bool> Mail;
  std::vector<Inner> Hosts;
  std::string Note;
  int64_t Count = 0;
  bool Flag = false;
  std::string Untagged;
  std::string hidden;
};
// Name, Roles, Count and Untagged carry no omitempty, so they are written even when empty.
// Untagged and hidden both have an empty tag, yet only Untagged is expected in the output, under
// its lower-cased name.
KV_RECORD(Sample, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(Roles, R"(yaml:"roles")"),
          KV_FIELD(Settings, R"(yaml:"settings,omitempty")"), KV_FIELD(Section, R"(yaml:"section,omitempty")"),
          KV_FIELD(Empty, R"(yaml:"empty,omitempty")"), KV_FIELD(Mail, R"(yaml:"mail,omitempty")"),
          KV_FIELD(Hosts, R"(yaml:"hosts,omitempty")"), KV_FIELD(Note, R"(yaml:"note,omitempty")"),
          KV_FIELD(Count, R"(yaml:"count")"), KV_FIELD(Flag, R"(yaml:"flag,omitempty")"), KV_FIELD(Untagged, ""),
          KV_FIELD(hidden, ""));

TEST(YamlEmit, BlockLayoutOrderAndOmitRules) {
  Sample s;
  s.Name = "web1";
  s.Roles = {"web", "db"};
  // The value "1" would read back as a number if written plain, so it is expected in quotes, while
  // x stays plain.
  s.Settings = {{"zeta", "1"}, {"alpha", "x"}};
  s.Section.Host = "mx.test";
  // An optional that holds false is present and must be written; omitempty drops it only when
  // absent. Flag, a plain bool left false, is dropped.
  s.Mail = false;
  // The second host has priority 0, so its list item shrinks to the host line alone.
  s.Hosts = {{"a.test", 5}, {"b.test", 0}};
  s.Note = "line one\nline two\n";
  s.Untagged = "u";
  s.hidden = "never";
  auto out = ToYAML(s);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            "name: web1\n"
            "roles:\n"
            "    - web\n"
            "    - db\n"
            "settings:\n"
            "    alpha: x\n"
            "    zeta: \"1\"\n"
            "section:\n"
            "    host: mx.test\n"
            "mail: false\n"
            "hosts:\n"
            "    - host: a.test\n"
            "      priority: 5\n"
            "    - host: b.test\n"
            "note: |\n"
            "    line one\n"
            "    line two\n"
            "count: 0\n"
            "untagged: u\n");
  auto back = Parse(*out);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Find("note")->text, "line one\nline two\n");
  // The quoted flag is what tells the text "1" from the number 1 after reading.
  EXPECT_TRUE(back->Find("settings")->Find("zeta")->quoted);
}

TEST(YamlEmit, EmptyValues) {
  Sample s;
  auto out = ToYAML(s);
  ASSERT_TRUE(out);
  // Roles comes out as [] because it lacks omitempty; the other containers, records and the
  // optional disappear altogether.
  EXPECT_EQ(*out, "name: \"\"\nroles: []\ncount: 0\nuntagged: \"\"\n");
  EXPECT_EQ(Emit(Node::Map()), "{}\n");
}

// Every text must read back as the same text, also through a reader that
// resolves plain scalars by YAML 1.1 rules.
TEST(YamlEmit, QuotesTextsAnotherReaderWouldRetype) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"83", "\"83\""},          {"yes", "\"yes\""},      {"off", "\"off\""},        {"On", "\"On\""},
      {"y", "\"y\""},            {"~", "\"~\""},          {"null", "\"null\""},      {"", "\"\""},
      {"1e3", "\"1e3\""},        {"0x1F", "\"0x1F\""},    {"1:20", "\"1:20\""},      {".inf", "\".inf\""},
      {"-1.5", "\"-1.5\""},      {"1_000", "\"1_000\""},  {"2024-01-02", "\"2024-01-02\""},
      {"2024-01-02T10:00:00+01:00", "\"2024-01-02T10:00:00+01:00\""},
      {" lead", "' lead'"},      {"trail ", "'trail '"},  {"a: b", "'a: b'"},        {"a #b", "'a #b'"},
      {"#x", "'#x'"},            {"- x", "'- x'"},        {"*ref", "'*ref'"},        {"it's: x", "'it''s: x'"},
      {"tab\there", "\"tab\\there\""}, {"key:", "'key:'"}, {"---", "'---'"},
      {"/bin/bash", "/bin/bash"}, {"shop.test", "shop.test"}, {"-x", "-x"},       {"1st", "1st"},
      {"a,b", "a,b"},            {"ünï", "ünï"},         {"a\n b", "|-\n    a\n     b"}, {"a \nb", "\"a \\nb\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Emit(Node::String(c.in)), c.want + "\n") << c.in;
    auto back = Parse(Emit(Node::String(c.in)));
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(back->text, c.in);
    // A first character that differs from the input's means the text was written quoted or as a
    // literal, so the reader must report it as quoted: 83 becomes "83", which starts with a quote
    // mark. Plain outputs such as shop.test skip the check. For the empty input, in[0] is the
    // terminating zero, so that case is checked too.
    if (c.want[0] != c.in[0]) { EXPECT_TRUE(back->quoted) << c.in; }
  }
}

TEST(YamlEmit, InvalidUTF8RoundTripsAsBinary) {
  // The literal is split because b is a hex digit and would otherwise be taken into the \xfe
  // escape. The two bytes before it are not valid UTF-8.
  std::string raw = "a\xff\xfe" "b";
  auto text = Emit(Node::String(raw));
  EXPECT_EQ(text.rfind("!!binary ", 0), 0u) << text;
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, raw);
}

TEST(YamlEmit, LiteralChompingRoundTrips) {
  // The texts end in no, one or two line breaks, which literal style tells apart by its chomping
  // indicator: |- for "a\nb", | for "a\nb\n" and |+ for "a\n\nb\n\n". The last text looks like a
  // key and a comment, and must stay content.
  for (std::string s : {"a\nb", "a\nb\n", "a\n\nb\n\n", "x\n\n\ny", "a:\n# not a comment"}) {
    Node m = Node::Map();
    m.Add("k", Node::String(s));
    Node l = Node::List();
    // The same text is also placed in a list, where it sits at another depth than as a mapping
    // value.
    l.items.push_back(Node::String(s));
    m.Add("l", l);
    auto back = Parse(Emit(m));
    ASSERT_TRUE(back) << Emit(m);
    EXPECT_EQ(back->Find("k")->text, s) << Emit(m);
    EXPECT_EQ(back->Find("l")->items.at(0).text, s) << Emit(m);
  }
}

// Texts in every style the writer picks (indentation indicators, kept
// breaks, libyaml's escapes) and keys written as "? key" read back unchanged.
TEST(YamlEmit, TextsAndComplexKeysRoundTrip) {
  // The element type is spelled out because the list mixes character literals with a std::string,
  // which cannot be deduced. The explicit length of 3 keeps the zero byte inside the last text.
  for (std::string s : std::initializer_list<std::string>{"\nlead", " lead\nx", "tab\n\tx", "x\n\n", "\n", "a\xE2\x80\xA8" "b c", "\xC2\x85",
                        "\xEF\xBB\xBF" "bom", "\xF0\x9F\x98\x80", "a\r\nb", "x\n ", "'q'\n", std::string("a\0b", 3)}) {
    Node m = Node::Map();
    m.Add(s, Node::String(s));
    m.Add("k", Node::String(s));
    auto text = Emit(m);
    auto back = Parse(text);
    ASSERT_TRUE(back) << text << back.error().Message();
    // A key that was split or merged while reading would change the member count; stopping here
    // also keeps the indexing below in range.
    ASSERT_EQ(back->members.size(), 2u) << text;
    EXPECT_EQ(back->members[0].first, s) << text;
    EXPECT_EQ(back->members[0].second.text, s) << text;
    EXPECT_EQ(back->Find("k")->text, s) << text;
  }
}

struct Timing {
  base::Duration Timeout;
};
KV_RECORD(Timing, KV_FIELD(Timeout, R"(yaml:"timeout")"));

TEST(YamlEmit, DurationsAsText) {
  // 90 seconds are one full minute and 30 seconds, hence 1m30s.
  Timing t{base::Duration(90 * base::Duration::Second)};
  EXPECT_EQ(*ToYAML(t), "timeout: 1m30s\n");
  Timing back;
  ASSERT_TRUE(Unmarshal("timeout: 1m30s\n", back));
  EXPECT_EQ(back.Timeout.ns, 90 * base::Duration::Second);
  EXPECT_FALSE(Unmarshal("timeout: 1500\n", back));  // as yaml.v3: only the text form
  EXPECT_FALSE(Unmarshal("timeout: soon\n", back));
}

TEST(YamlParse, ScalarsKeepPlainOrQuoted) {
  // The key d has no value and reads as an empty plain scalar. The 7 under e has no quote marks,
  // but its !!str tag makes it count as quoted, so it stays text.
  auto n = Parse("a: 83\nb: \"83\"\nc: '83'\nd:\ne: !!str 7\nf: |\n  x\n");
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(n->kind, Node::Kind::Map);
  EXPECT_FALSE(n->Find("a")->quoted);
  EXPECT_TRUE(n->Find("b")->quoted);
  EXPECT_TRUE(n->Find("c")->quoted);
  EXPECT_EQ(n->Find("d")->text, "");
  EXPECT_FALSE(n->Find("d")->quoted);
  EXPECT_TRUE(n->Find("e")->quoted);
  EXPECT_EQ(n->Find("f")->text, "x\n");
  EXPECT_EQ(n->Find("b")->line, 2);
}

TEST(YamlParse, EmptyDocumentIsNull) {
  for (std::string_view s : {"", "\n", "# only a comment\n", "---\n"}) {
    auto n = Parse(s);
    ASSERT_TRUE(n) << s;
    // Either form of nothing is accepted: a Null node or an empty plain scalar. An empty quoted
    // scalar would be a real text and fails.
    EXPECT_TRUE(n->IsNull() || (n->kind == Node::Kind::String && n->text.empty() && !n->quoted)) << s;
  }
}

TEST(YamlParse, Errors) {
  auto dup = Parse("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1");
  auto bad = Parse("a: [1, 2\n");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, so the line and wording of the problem are left
  // open.
  EXPECT_EQ(bad.error().Message().rfind("yaml: line ", 0), 0u) << bad.error().Message();
  auto tab = Parse("a:\n\tb: 1\n");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().Message(), "yaml: line 2: found character that cannot start any token");
}

TEST(YamlParse, AliasesCopyAndBombsStop) {
  auto n = Parse("a: &x {k: v}\nb: *x\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Find("b")->Find("k")->text, "v");
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line refers ten times to the line before it, so the expanded size grows tenfold per
  // letter: 10 scalars for a, 100 for b, and 10^11 for k. The text itself stays small, so the
  // reader has to stop on the amount of expansion and not on input length.
  for (char c = 'b'; c <= 'k'; c++)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  auto b = Parse(bomb);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace kelvra::yaml
