/*
 * Checks the column alignment of TabWriter, then the text and JSON forms of results and the exit
 * status they report. Small record types stand for the different shapes a result can take: plain
 * members, a Text() of its own, shared or boxed content, and no public member. Output is gathered
 * in a string and compared exactly, spaces included.
 */
#include "cli/render.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "cli/tabwriter.hpp"

namespace kelvra::cli {
namespace {

// Each text is a separate Write. The Flush is needed to get out what is still held back for
// alignment, such as a last line without a line break.
std::string tab(std::initializer_list<std::string_view> writes) {
  std::string out;
  TabWriter tw([&](std::string_view t) { out += t; }, 0, 2);
  for (auto w : writes) tw.Write(w);
  tw.Flush();
  return out;
}

// A column is as wide as its widest cell plus two: "NAME" has 4 characters, so the column takes 6
// and "a" is followed by 5 spaces. Text between \xff bytes is taken literally, so "a" plus the
// enclosed tab counts as 2 wide and gets 3 spaces to match "ccc". A form feed ends the block, so
// "c" is not padded to the width of "aaaa".
TEST(TabWriter, AlignsBlocksAsGo) {
  struct Case {
    std::initializer_list<std::string_view> in;
    std::string want;
  } cases[] = {
      {{"NAME\tROLE\n", "a\tweb\n", "bbb\tmail\n"}, "NAME  ROLE\na     web\nbbb   mail\n"},
      {{"a\t\tc\n"}, "a    c\n"},                             // an empty cell is two wide
      {{"ab\tc\n", "no tabs\n", "a\tlonger cell\n"}, "ab  c\nno tabs\na  longer cell\n"},  // blocks split
      // the middle line's last cell is no cell, so it splits the second column
      {{"x\ty\tz\n", "xx\tyyy\n", "x\ty\tz\n"}, "x   y  z\nxx  yyy\nx   y  z\n"},
      {{"héllo\tx\n", "h\ty\n"}, "héllo  x\nh      y\n"},  // runes, not bytes
      {{"a\tb"}, "a  b"},                                 // unfinished line flushed as it stands
      {{"a\tb\n", "c\td\n"}, "a  b\nc  d\n"},
      {{"name\tx\n", "a\ty\n", "bbb\tz\n"}, "name  x\na     y\nbbb   z\n"},
      {{"a\tx\n", "bbb\ty\n"}, "a    x\nbbb  y\n"},
      {{"a\xff\t\xff\tb\n", "ccc\td\n"}, "a\xff\t\xff   b\nccc  d\n"},  // escaped text is literal, escapes uncounted
      {{"aaaa\tb\n\f", "c\td\n"}, "aaaa  b\n\nc  d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tab(c.in), c.want);
}

// Hidden has the JSON name "-", so JSON leaves it out while text output shows it as "hidden". The
// lower-case `secret` is not public and appears in neither.
struct Site {
  std::string Name;
  std::vector<std::string> Roles;
  std::string Hidden;
  int64_t Count = 0;
  std::string secret;
};
KV_RECORD(Site, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Roles, R"(json:"roles,omitempty")"),
          KV_FIELD(Hidden, R"(json:"-")"), KV_FIELD(Count, R"(json:"count")"), KV_FIELD(secret, ""));

struct Self {
  std::string T;
  std::string Text() const { return T; }
  int ExitCode() const { return 7; }
};
KV_RECORD(Self, KV_FIELD(T, R"(json:"t")"));

// A view that colours its own verdict and shows what an account wrote.
struct Job {
  std::string Line;
  std::vector<std::string> Warnings;
  // Owner and Extra reach text through a pointer and a box, which must be copied before escaping
  // so that the original stays unchanged.
  std::shared_ptr<Site> Owner;
  base::Any Extra;
  std::string Text() const {
    // These colour codes are written by Text() itself, after the held texts were escaped, and
    // therefore survive.
    std::string out = "\x1b[1;32mok\x1b[0m " + Line;
    for (const std::string& w : Warnings) out += "\n  " + w;
    if (Owner) out += "\n  " + Owner->Name;
    if (const auto* e = Extra.Get<std::string>()) out += "\n  " + *e;
    return out;
  }
};
KV_RECORD(Job, KV_FIELD(Line, R"(json:"line")"), KV_FIELD(Warnings, R"(json:"warnings")"),
          KV_FIELD(Owner, R"(json:"owner")"), KV_FIELD(Extra, R"(json:"extra")"));

// Has a field but no public one, so rendering goes through the record path with no columns and
// prints nothing.
struct Empty {
  int hidden = 0;
};
KV_RECORD(Empty, KV_FIELD(hidden, ""));

// Joins all pieces written, as output may arrive in several calls, and expects no error.
std::string render(const base::Any& v) {
  std::string out;
  EXPECT_FALSE(Render([&](std::string_view t) { out += t; }, v));
  return out;
}
std::string renderJSON(const base::Any& v) {
  std::string out;
  EXPECT_FALSE(RenderJSON([&](std::string_view t) { out += t; }, v));
  return out;
}

// A null element of a list is skipped, and an empty list prints not even a header. Text() output
// gets a line break even when it already ends in one. A tab inside a value is kept and starts a
// new cell, giving "tab  here".
TEST(Render, TextForms) {
  using Sites = std::vector<std::shared_ptr<Site>>;
  struct Case {
    base::Any in;
    std::string want;
  } cases[] = {
      {base::Any(), ""},
      {base::Any::Of(Site{"web1", {"web", "mail"}, "h", 3, "s"}), "name:    web1\nroles:   [web mail]\nhidden:  h\ncount:   3\n"},
      {base::Any::Of(Sites{std::make_shared<Site>(Site{"a", {}, "", 1, ""}), nullptr,
                           std::make_shared<Site>(Site{"bbb", {"x"}, "", 22, ""})}),
       "NAME  ROLES  HIDDEN  COUNT\na     []             1\nbbb   [x]            22\n"},
      {base::Any::Of(Sites{}), ""},
      {base::Any::Of(std::vector<std::string>{"one", "two"}), "one\ntwo\n"},
      {base::Any::Of(std::vector<int64_t>{1, -2}), "1\n-2\n"},
      {base::Any::Of(Self{"mine"}), "mine\n"},
      {base::Any::Of(Self{"ends\n"}), "ends\n\n"},
      {base::Any::Of(std::make_shared<Self>(Self{"via ref"})), "via ref\n"},
      {base::Any::Of(std::shared_ptr<Site>()), ""},
      {base::Any::Of(Empty{}), ""},
      {base::Any::Of(std::string("plain")), "plain\n"},
      {base::Any::Of(2.5e6), "2.5e+06\n"},
      {base::Any::Of(true), "true\n"},
      {base::Any::Of(std::map<std::string, int64_t>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]\n"},
      {base::Any::Of(base::Duration(90 * base::Duration::Second)), "1m30s\n"},
      {base::Any::Of(Site{"tab\there", {}, "", 0, ""}), "name:    tab  here\nroles:   []\nhidden:  \ncount:   0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.in), c.want);
}

// What an account wrote reaches the terminal with its control characters
// escaped, wherever the view holds it; the view's own colours stay, and the
// result itself is left as it was.
TEST(Render, EscapesControlCharactersOfWhatAResultHolds) {
  // Kept outside the job so the test can look at the shared object after rendering.
  auto owner = std::make_shared<Site>(Site{"ali\x1b]52;c;cGF5bG9hZA==\x07", {}, "", 0, ""});
  const base::Any job = base::Any::Of(Job{"echo \x1b[2Jhi\r", {"bad\x1b[8m line"}, owner, base::Any::Of(std::string("x\x07"))});
  EXPECT_EQ(render(job),
            "\x1b[1;32mok\x1b[0m echo \\x1b[2Jhi\\x0d\n  bad\\x1b[8m line\n  ali\\x1b]52;c;cGF5bG9hZA==\\x07\n  x\\x07\n");
  EXPECT_EQ(owner->Name, "ali\x1b]52;c;cGF5bG9hZA==\x07") << "the shared original is untouched";
  EXPECT_EQ(job.Get<Job>()->Line, "echo \x1b[2Jhi\r");

  using Sites = std::vector<std::shared_ptr<Site>>;
  // Widths are measured on the escaped text: the name becomes 8 characters, so the column is 10
  // wide and "NAME" gets 6 spaces.
  EXPECT_EQ(render(base::Any::Of(Sites{std::make_shared<Site>(Site{"a\x1b[Ab", {}, "", 1, ""})})),
            "NAME      ROLES  HIDDEN  COUNT\na\\x1b[Ab  []             1\n");
  EXPECT_EQ(render(base::Any::Of(Site{"n\x1b", {}, "", 0, ""})), "name:    n\\x1b\nroles:   []\nhidden:  \ncount:   0\n");
  // The literal is split because "c" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(render(base::Any::Of(std::vector<std::string>{"\x1b" "c"})), "\\x1bc\n");
}

// Roles is missing from the JSON because it is empty and tagged omitempty. A type without
// ExitCode() gives nullopt, which callers can tell apart from a status of 0.
TEST(Render, JSONAndExitCodes) {
  EXPECT_EQ(renderJSON(base::Any::Of(Site{"<a&b>", {}, "h", 1, ""})),
            "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\",\n  \"count\": 1\n}\n");
  EXPECT_EQ(renderJSON(base::Any()), "null\n");
  EXPECT_EQ(renderJSON(base::Any::Of(std::string("\u2028"))), "\"\\u2028\"\n");
  EXPECT_EQ(ResultExitCode(base::Any::Of(Self{})), 7);
  EXPECT_EQ(ResultExitCode(base::Any::Of(Site{})), std::nullopt);
  EXPECT_TRUE(IsTextRenderer(base::Any::Of(Self{})));
  EXPECT_FALSE(IsTextRenderer(base::Any::Of(Site{})));
}

}  // namespace
}  // namespace kelvra::cli
