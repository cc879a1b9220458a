/*
 * Checks how command words and API text values become a parameter record, and how that record
 * turns back into a map, using two operations registered afresh for each test. Most tests walk a
 * table that pairs an input with the exact error text or the bound members, so the wording of
 * messages is held fixed here too. The same fields are bound both from the command line and
 * directly, because the two accept different number spellings. The standard-input test swaps the
 * process's descriptor 0, so nothing else in the process may read it meanwhile.
 */
#include "cli/params.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "opreg/missing.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"

namespace kelvra::cli {
namespace {

// Source has no default, so it must be given, while Destination's empty default makes it optional
// and puts it in brackets in the usage line. Owner's JSON name, owner_name, differs from its flag,
// owner, so the API cases must use the former and the command-line cases the latter.
struct AliasAdd {
  std::string Source, Destination, To;
  bool Replace = false;
  int64_t TTL = 0;
  std::string Kind, Owner, Password, Plan, Extra;
};
// An empty `required` text gives the stock message "plan is required"; a filled one, as on Say's
// Who, is reported as it stands.
KV_RECORD(AliasAdd,
          KV_FIELD(Source, R"(json:"source" arg:"1")"),
          KV_FIELD(Destination, R"(json:"destination" arg:"2" default:"")"),
          KV_FIELD(To, R"(json:"to" cli:"to" repeat:"true")"),
          KV_FIELD(Replace, R"(json:"replace" cli:"replace")"),
          KV_FIELD(TTL, R"(json:"ttl" cli:"ttl")"),
          KV_FIELD(Kind, R"(json:"kind" cli:"kind" enum:"user,reseller")"),
          KV_FIELD(Owner, R"(json:"owner_name" cli:"owner" validate:"tname")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true")"),
          KV_FIELD(Plan, R"(json:"plan" cli:"plan" required:"")"),
          KV_FIELD(Extra, R"(json:"extra" cli:"extra" enum:"a,b")"));

struct Say {
  std::string Who, Words;
};
KV_RECORD(Say, KV_FIELD(Who, R"(json:"who" arg:"1" required:"tell me who")"),
          KV_FIELD(Words, R"(json:"words" arg:"2" rest:"true" default:"")"));

// Shared by both operations; the tests only bind parameters and never run the handler.
struct Result {
  std::string Ok;
};
KV_RECORD(Result, KV_FIELD(Ok, R"(json:"ok")"));

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registrations outlive a single test and the same names are registered each time, so the
    // registry is emptied first.
    opreg::ResetRegistryForTesting();
    opreg::RegisterValidator("tname", "^[a-z]+$", "owner %q must be lower-case letters");
    // Keyed by the value set itself: it matches Extra's enum, while Kind's set has no message and
    // falls back to the stock "is not one of" text.
    opreg::RegisterEnumMessage({"a", "b"}, "extra %q: pick a or b");
    auto h = [](opreg::Ctx&, const auto&) -> base::Result<Result> { return Result{}; };
    opreg::Register<AliasAdd, Result>({.Name = "alias.add", .Summary = "s", .Method = "POST",
                                       .Path = "/v1/alias/{source}/to/{destination}", .CLI = "alias add",
                                       .Mutates = true},
                                      h);
    opreg::Register<Say, Result>({.Name = "t.say", .Summary = "s", .Method = "GET", .Path = "/v1/say", .CLI = "say"},
                                 h);
    // Runs after the last registration. A fatal failure here makes gtest skip the test body, which
    // would otherwise dereference null pointers.
    ASSERT_FALSE(opreg::Validate()) << opreg::Validate().Message();
    alias = opreg::Lookup("alias.add");
    say = opreg::Lookup("t.say");
  }
  const opreg::Op* alias = nullptr;
  const opreg::Op* say = nullptr;
};

// Folds success and failure into one string, so a table can expect either.
std::string errText(const base::Result<base::Any>& r) { return r ? "<ok>" : r.error().Message(); }

TEST_F(Params, RefusalsOfTheCommandLine) {
  // Flags appear in declaration order. No member declares --password-stdin: it comes from the
  // secret tag on Password. Replace shows no placeholder because a boolean flag takes no following
  // word.
  const std::string usage = "usage: kelvctl alias add <source> [<destination>] [--to TO] [--replace] [--ttl TTL] "
                            "[--kind KIND] [--owner OWNER] [--password PASSWORD] [--password-stdin] [--plan PLAN] "
                            "[--extra EXTRA]";
  // Several cases leave out --plan and still expect a grammar message: the words are parsed before
  // required values are checked. Flags may stand between positionals, but not on both sides of
  // them, hence the refusal of "--plan p s d --to x".
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, usage},
      {{"s", "--plan", "p", "--nope"}, "flag provided but not defined: -nope"},
      {{"s", "--plan", "p", "-h"}, "flag: help requested"},
      {{"s", "---x"}, "bad flag syntax: ---x"},
      {{"s", "-=x"}, "bad flag syntax: -=x"},
      {{"s", "--plan"}, "flag needs an argument: -plan"},
      {{"s", "--plan=p", "--replace=no"}, "invalid boolean value \"no\" for -replace: parse error"},
      {{"s", "--plan=p", "--ttl", "ten"}, "invalid value \"ten\" for flag -ttl: parse error"},
      {{"s", "--plan=p", "--ttl", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -ttl: value out of range"},
      {{"s", "d", "--plan=p", "third"}, "unexpected argument \"third\""},
      {{"--plan", "p", "s", "d", "--to", "x"},
       "flags must be grouped either before or after all positional arguments (unexpected \"--to\")"},
      {{"-5"}, "flag provided but not defined: -5"},
      {{"s"}, "plan is required"},
      {{"s", "--plan", "p", "--kind", "admin"}, "kind: \"admin\" is not one of user, reseller"},
      {{"s", "--plan", "p", "--extra", "c"}, "extra \"c\": pick a or b"},
      {{"s", "--plan", "p", "--owner", "Bob"}, "owner \"Bob\" must be lower-case letters"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(ParseCLI(*alias, c.args)), c.want) << ::testing::PrintToString(c.args);

  // A positional with its own message reports the message, not the usage line.
  EXPECT_EQ(errText(ParseCLI(*say, {})), "tell me who");
}

TEST_F(Params, ValuesOfTheCommandLine) {
  // Numbers follow base prefixes here: "0x10" is 16, "010" is octal 8 and "-1_000" is -1000.
  // Repeating --to joins the texts with a comma, while repeating --kind, which has no repeat tag,
  // keeps the last. After "--replace" the word "yes" becomes the destination, not the flag's
  // value.
  struct Case {
    std::vector<std::string> args;
    std::string source, destination, to, kind;
    bool replace;
    int64_t ttl;
  } cases[] = {
      {{"s", "--plan", "p"}, "s", "", "", "", false, 0},
      {{"--plan", "p", "--replace", "s", "d"}, "s", "d", "", "", true, 0},
      {{"s", "--plan=p", "--to", "a", "--to", "b", "d"}, "s", "d", "a,b", "", false, 0},
      {{"s", "--to", "a,b", "--plan", "p"}, "s", "", "a,b", "", false, 0},
      {{"s", "--plan", "p", "--ttl", "0x10"}, "s", "", "", "", false, 16},
      {{"s", "--plan", "p", "--ttl", "010"}, "s", "", "", "", false, 8},
      {{"s", "--plan", "p", "--ttl", "-1_000"}, "s", "", "", "", false, -1000},
      {{"s", "--plan", "p", "--replace", "yes"}, "s", "yes", "", "", true, 0},
      {{"s", "-plan", "p", "--kind", "user", "--kind", "reseller"}, "s", "", "", "reseller", false, 0},
      {{"--plan", "p", "--", "-5"}, "-5", "", "", "", false, 0},
      {{"--plan", "--replace", "s"}, "s", "", "", "", false, 0},  // a value may look like a flag
  };
  for (const auto& c : cases) {
    auto r = ParseCLI(*alias, c.args);
    // Fatal, because the lines below dereference the record.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    const AliasAdd& p = *r->Get<AliasAdd>();
    EXPECT_EQ(p.Source, c.source);
    EXPECT_EQ(p.Destination, c.destination);
    EXPECT_EQ(p.To, c.to);
    EXPECT_EQ(p.Kind, c.kind);
    EXPECT_EQ(p.Replace, c.replace);
    EXPECT_EQ(p.TTL, c.ttl);
  }
  // The table has no column for Plan, so its last case is parsed again to show where the word
  // "--replace" went.
  auto r = ParseCLI(*alias, {"--plan", "--replace", "s"});
  EXPECT_EQ(r->Get<AliasAdd>()->Plan, "--replace");

  // The rest words are joined with single spaces, so the boundary inside "big world" is lost; the
  // "--" is dropped and "-x" after it counts as text.
  auto rest = ParseCLI(*say, {"al", "hello", "big world", "--", "-x"});
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->Get<Say>()->Words, "hello big world -x");
}

// Values are keyed by JSON name. An empty text given for kind or owner_name passes the enum and
// the validator, but an empty ttl is refused as not a number.
TEST_F(Params, BindingOverTheAPI) {
  struct Case {
    Values values;
    Given given;
    std::string want;
    // An empty code on a refused case means a MissingError is expected, otherwise a Failure
    // carrying this code and field.
    std::string code, field;
  } cases[] = {
      {{{"plan", "p"}}, {"plan"}, "source is required", "", "source"},
      {{{"source", "s"}, {"plan", "p"}, {"ttl", "0x10"}}, {"source", "plan", "ttl"}, "ttl: \"0x10\" is not a number",
       "invalid_parameter", "ttl"},
      {{{"source", "s"}, {"plan", "p"}, {"ttl", ""}}, {"source", "plan", "ttl"}, "ttl: \"\" is not a number",
       "invalid_parameter", "ttl"},
      {{{"source", "s"}, {"plan", "p"}, {"replace", "yes"}}, {"source", "plan", "replace"},
       "replace: \"yes\" is not a boolean", "invalid_parameter", "replace"},
      {{{"source", "s"}, {"plan", "p"}, {"kind", ""}, {"owner_name", ""}}, {"source", "plan", "kind", "owner_name"},
       "<ok>", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Bind(*alias, c.values, c.given);
    EXPECT_EQ(errText(r), c.want);
    // A bound record has no error to inspect.
    if (r) continue;
    if (c.code.empty()) {
      const auto* m = base::As<opreg::MissingError>(r.error());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Code(), "parameter_required");
      EXPECT_EQ(m->field().Name, c.field);
    } else {
      const auto* f = base::As<opreg::Failure>(r.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Code, c.code);
      EXPECT_EQ(f->Field, c.field);
    }
  }
  // Direct binding reads plain decimal: "010" is 10 here, though the command line makes it 8, and
  // "0x10" is refused.
  auto ok = Bind(*alias, {{"source", "s"}, {"plan", "p"}, {"ttl", "010"}}, {"source", "plan", "ttl"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Get<AliasAdd>()->TTL, 10);
}

TEST_F(Params, MapsRedactionAndPathParams) {
  auto r = Bind(*alias, {{"source", "s"}, {"plan", "p"}, {"password", "hunter2"}}, {"source", "plan", "password"});
  ASSERT_TRUE(r);
  auto m = ParamsToMap(*alias, *r);
  ASSERT_TRUE(m);
  EXPECT_EQ(*(*m)["password"].Get<std::string>(), "hunter2");
  // Parameters that were not given are in the map too, with their zero values and their own types.
  EXPECT_EQ(*(*m)["ttl"].Get<int64_t>(), 0);
  EXPECT_EQ(*(*m)["replace"].Get<bool>(), false);
  auto red = RedactedParams(*alias, *r);
  EXPECT_EQ(*(*red)["password"].Get<std::string>(), "***");
  EXPECT_EQ(*(*red)["source"].Get<std::string>(), "s");

  // An empty secret stays empty instead of becoming "***", so redacted output still tells whether
  // one was set.
  auto empty = Bind(*alias, {{"source", "s"}, {"plan", "p"}}, {"source", "plan"});
  EXPECT_EQ(*(*RedactedParams(*alias, *empty))["password"].Get<std::string>(), "");

  // A record of another type is refused by name rather than read through the wrong member layout.
  auto wrong = ParamsToMap(*alias, base::Any::Of(Say{}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "alias.add: parameters are Say, want AliasAdd");

  EXPECT_EQ(PathParams(*alias), (std::vector<std::string>{"source", "destination"}));
}

// Standard input: the process's fd 0 replaced by a pipe holding `data`.
class StdinPipe {
 public:
  // The read end takes the place of descriptor 0, and the original is kept in saved_ for the
  // destructor.
  explicit StdinPipe(const std::string& data) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    saved_ = ::dup(0);
    // Writes from a separate thread because the largest inputs exceed what a pipe normally
    // buffers, and a write here would block before the reader starts. The lambda copies `data`,
    // since the detached thread may outlive the argument. Closing the write end afterwards gives
    // the reader its end of file.
    std::thread([fd = p[1], data] {
      size_t off = 0;
      while (off < data.size()) {
        // A write may take only part of the data, so `off` advances by what was accepted.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }).detach();
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  // Putting the original back with dup2 also closes the pipe's read end held as descriptor 0;
  // saved_ can be closed only after that.
  ~StdinPipe() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Surrounding white space is trimmed but inner line breaks stay, as the multi-line case needs.
// Exactly kStdinCap bytes are accepted and one more is refused.
TEST_F(Params, SecretFromStandardInput) {
  struct Case {
    std::string input;
    std::vector<std::string> extra;
    std::string want;  // the password, or the error
  } cases[] = {
      {"hunter2\n", {}, "hunter2"},
      {"  -----BEGIN-----\nabc\n-----END-----\n\n", {}, "-----BEGIN-----\nabc\n-----END-----"},
      {"\xc2\xa0pw\xe3\x80\x80", {}, "pw"},  // Unicode white space trimmed too
      {" \n\t", {}, "--password-stdin was given but stdin held no password"},
      {std::string(kStdinCap, 'x'), {}, std::string(kStdinCap, 'x')},
      {std::string(kStdinCap + 1, 'x'), {}, "--password-stdin: stdin holds more than 1048576 bytes; that is not a password"},
      {"pw", {"--password", "a"}, "--password and --password-stdin are mutually exclusive"},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so descriptor 0 is restored before the next case installs its own
    // pipe.
    StdinPipe in(c.input);
    std::vector<std::string> args = {"s", "--plan", "p", "--password-stdin"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = ParseCLI(*alias, args);
    if (r) {
      EXPECT_EQ(r->Get<AliasAdd>()->Password, c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
      const auto* f = base::As<opreg::Failure>(r.error());
      ASSERT_NE(f, nullptr);
      // Refusals name the secret parameter itself, not the --password-stdin flag.
      EXPECT_EQ(f->Field, "password");
    }
  }
  // Given as false, nothing is read.
  auto r = ParseCLI(*alias, {"s", "--plan", "p", "--password-stdin=false", "--password", "x"});
  // A false --password-stdin does not clash with --password either.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get<AliasAdd>()->Password, "x");
}

}  // namespace
}  // namespace kelvra::cli
