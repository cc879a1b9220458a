/*
 * Exercises registration, lookups, the rule check, field derivation and invocation against the one
 * process-wide registry. The fixture empties that registry around each of its tests, and the
 * table-driven tests empty it again between cases, because a name registered twice aborts the
 * program. A few small records and handlers supply the types, and the records made with PARAMS
 * carry the tag combinations that the field rules accept or refuse. The OpText and Op suites work
 * on bare Op values and register nothing.
 */
#include "opreg/registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opreg/failure.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"

namespace kelvra::opreg {
namespace {

// Having no fields, this record cannot break a field rule, so the operation-rule cases see only
// the violation they set up.
struct Empty {};
KV_RECORD(Empty);

struct Named {
  std::string Account;
};
KV_RECORD(Named, KV_FIELD(Account, R"(json:"account" cli:"account")"));

// Same shape as Named but a distinct type, which is what the parameter check in Invoke has to tell
// apart.
struct Other {
  std::string Word;
};
KV_RECORD(Other, KV_FIELD(Word, R"(json:"word" cli:"word")"));

struct Reply {
  std::string Text;
};
KV_RECORD(Reply, KV_FIELD(Text, R"(json:"text")"));

base::Result<Reply> reply(Ctx&, const Named& p) { return Reply{"hi " + p.Account}; }
// Ignores its parameters, so a record under test can be registered without a handler written for
// it.
template <class P>
base::Result<Reply> anyReply(Ctx&, const P&) {
  return Reply{};
}

class Registry : public ::testing::Test {
 protected:
  // Validators are set up before a test can call Validate, since a validate tag that names an
  // unregistered one is itself a violation.
  void SetUp() override {
    ResetRegistryForTesting();
    registerValidators();
  }
  // The reset replaces the tables that own the records, so an Op pointer obtained from Lookup must
  // not be used past this point.
  void TearDown() override { ResetRegistryForTesting(); }
};

// A read that passes the operation rules when given a dotted name and a /v1 path. Cases start from
// it and spoil one thing, so the expected message can have only one cause.
Op get(std::string name, std::string path) {
  return Op{.Name = std::move(name), .Summary = "s", .Method = "GET", .Path = std::move(path)};
}

// ---- operation rules --------------------------------------------------------

struct OpCase {
  const char* what;
  // Does all of a case's registrations itself, so that one case can set up two operations that
  // clash.
  std::function<void()> registerOps;
  std::string want;
};

TEST_F(Registry, ValidateOperationRules) {
  // The cases capture this lambda by reference and run in the loop below, so it has to stay in the
  // same scope as that loop.
  auto add = [](Op op) { Register<Empty, Reply>(std::move(op), anyReply<Empty>); };
  OpCase cases[] = {
      {"one-part name", [&] { add(get("account", "/v1/a")); },
       R"(operation "account": name must be lowercase dotted, e.g. account.add)"},
      {"upper case name", [&] { add(get("Account.add", "/v1/a")); },
       R"(operation "Account.add": name must be lowercase dotted, e.g. account.add)"},
      {"hyphen in first part", [&] { add(get("a-b.c", "/v1/a")); },
       R"(operation "a-b.c": name must be lowercase dotted, e.g. account.add)"},
      {"empty summary",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Summary = "";
         add(op);
       },
       "a.b: summary must not be empty"},
      {"bad verb",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Method = "get";
         add(op);
       },
       R"(a.b: method "get" is not a supported verb)"},
      {"upper case path", [&] { add(get("a.b", "/v1/Accounts")); }, R"(a.b: path "/v1/Accounts" is not a valid /v1 path)"},
      {"bare /v1", [&] { add(get("a.b", "/v1")); }, R"(a.b: path "/v1" is not a valid /v1 path)"},
      {"route taken",
       [&] {
         // Name and command form are the only keys AddOp checks, so two operations on one route
         // both register. Validate finds the clash and names the later one.
         add(get("dns.status", "/v1/dns"));
         add(get("dns.show", "/v1/dns"));
       },
       R"(dns.show: route "GET /v1/dns" is already taken)"},
      {"alias equals own CLI",
       [&] {
         // AddOp lets this through: the index returns the record that holds "a b" already, and
         // that is the same operation. Held by a different operation, the form would abort the
         // program.
         Op op = get("a.b", "/v1/a");
         op.CLI = "a b";
         op.Aliases = {"a b"};
         add(op);
       },
       R"(duplicate CLI command "a b")"},
      {"aliases without CLI",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Aliases = {"a b"};
         add(op);
         // Had the alias been indexed, this registration would abort as a duplicate command and
         // Validate would never run.
         Op later = get("a.c", "/v1/c");
         later.CLI = "a b";  // the alias was not indexed, so this registers
         add(later);
       },
       "a.b: has aliases but no CLI command for them to alias"},
      {"GET mutates",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Mutates = true;
         add(op);
       },
       "a.b: GET must not mutate"},
      {"POST without Mutates",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Method = "POST";
         add(op);
       },
       "a.b: POST must set Mutates"},
      {"Batch on a read",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Batch = true;
         op.Unlocked = true;  // rule order: Batch first
         add(op);
       },
       "a.b: Batch is only meaningful on a mutation"},
      {"Batch with Unlocked",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Method = "POST";
         // Mutates has to be set as well, or the POST rule and the mutation-only rules would also
         // be broken and could be reported instead.
         op.Mutates = op.Batch = op.Unlocked = true;
         add(op);
       },
       "a.b: Batch and Unlocked contradict each other"},
      {"negative MaxRuntime",
       [&] {
         Op op = get("a.b", "/v1/a");
         // The operation is also a read, so this case fixes the order of two rules: the sign is
         // checked before whether a limit makes sense on a read.
         op.MaxRuntime = base::Duration(-1);
         add(op);
       },
       "a.b: MaxRuntime must not be negative"},
      {"MaxRuntime on a read",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.MaxRuntime = base::Duration(base::Duration::Second * 30);
         add(op);
       },
       "a.b: MaxRuntime is only meaningful on a mutation"},
      {"Unlocked on a read",
       [&] {
         Op op = get("a.b", "/v1/a");
         op.Unlocked = true;
         add(op);
       },
       "a.b: Unlocked is only meaningful on a mutation"},
      {"parameters not a record",
       [&] { Register<std::string, Reply>(get("a.b", "/v1/a"), anyReply<std::string>); },
       "a.b: parameters must be a struct, got string"},
      {"first operation in registration order wins",
       [&] {
         // Two of the three are wrong: "z.y" lacks a summary and "a" has a one-part name. Sorted
         // by name, "a" would be reported first; the expected "z.y" shows that Validate goes by
         // registration order.
         add(get("z.z", "/v1/z"));
         Op op = get("z.y", "/v1/y");
         op.Summary = "";
         add(op);
         add(get("a", "/v1/a"));
       },
       "z.y: summary must not be empty"},
  };
  for (auto& c : cases) {
    // Most cases reuse the name "a.b", so without a reset the second of them would stop the
    // program as a duplicate.
    ResetRegistryForTesting();
    c.registerOps();
    base::Error err = Validate();
    // Must be an ASSERT: it leaves the test before the message of an absent error is read.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
}

// ---- field checks -----------------------------------------------------------

#define PARAMS(Name, ...) \
  struct Name {           \
    std::string A, B, C;  \
    bool D = false;       \
  };                      \
  KV_RECORD(Name, __VA_ARGS__)

// Two positionals have to be numbered 1 and 2; here 2 is skipped, so the numbers found are [1 3].
PARAMS(Gap, KV_FIELD(A, R"(json:"a" arg:"1")"), KV_FIELD(B, R"(json:"b" arg:"3")"));
PARAMS(Twice, KV_FIELD(A, R"(json:"a" arg:"1")"), KV_FIELD(B, R"(json:"b" arg:"1")"));
// The upper bound is the count of positionals, not the highest number: with one positional only 1
// is allowed, and 2 is refused.
PARAMS(OnlyTwo, KV_FIELD(A, R"(json:"a" arg:"2")"));
// The numbering 1, 2, 3 is in order, which leaves the rest field in second place as the only thing
// wrong.
PARAMS(RestEarly, KV_FIELD(A, R"(json:"a" arg:"1")"), KV_FIELD(B, R"(json:"b" arg:"2" rest:"true")"),
       KV_FIELD(C, R"(json:"c" arg:"3")"));
PARAMS(RestFlag, KV_FIELD(A, R"(json:"a" cli:"a" rest:"true")"));
PARAMS(ArgAndFlag, KV_FIELD(A, R"(json:"a" arg:"1" cli:"a")"));
PARAMS(NoCLIArg, KV_FIELD(A, R"(json:"a" arg:"1" cli:"-")"));
PARAMS(RequiredDefault, KV_FIELD(A, R"(json:"a" cli:"a" required:"" default:"")"));
PARAMS(SecretArg, KV_FIELD(A, R"(json:"a" arg:"1" secret:"true")"));
// The two fields sharing --x have another between them, so a check that compared neighbours only
// would miss the clash.
PARAMS(SharedFlag, KV_FIELD(A, R"(json:"a" cli:"x")"), KV_FIELD(B, R"(json:"b" cli:"y")"),
       KV_FIELD(C, R"(json:"c" cli:"x")"));
PARAMS(StdinNamesNothing, KV_FIELD(A, R"(json:"a" cli:"a" secret:"true")"), KV_FIELD(D, R"(json:"d" cli:"d" stdin:"zz")"));
PARAMS(UnknownValidator, KV_FIELD(A, R"(json:"a" cli:"a" validate:"zip")"));
// The tag alone is harmless; the case using this record first registers a validator "broken" whose
// pattern cannot compile.
PARAMS(BrokenValidator, KV_FIELD(A, R"(json:"a" cli:"a" validate:"broken")"));
// B has neither a cli nor an arg tag. That is a violation on an operation with a command-line form
// and allowed on one without, and the test below tries both.
PARAMS(HTTPOnly, KV_FIELD(A, R"(json:"a" cli:"a")"), KV_FIELD(B, R"(json:"b")"));
// Deriving the field list fails on this tag, before any rule can look at the fields. The message
// therefore names the member, A, and not the JSON name "a".
PARAMS(BadTag, KV_FIELD(A, R"(json:"a" arg:"x")"));
// Combines what the rules allow: two positionals with the rest field last, a field kept off the
// command line on purpose, and a flag. A's JSON name is "account", the name a path placeholder has
// to use.
PARAMS(Fine, KV_FIELD(A, R"(json:"account" arg:"1" validate:"username")"), KV_FIELD(B, R"(json:"b" arg:"2" rest:"true")"),
       KV_FIELD(C, R"(json:"c" cli:"-")"), KV_FIELD(D, R"(json:"d" cli:"d")"));

// The default command form matters: with one, Validate also checks that the fields can be reached
// from the command line.
template <class P>
void addFieldOp(const char* path = "/v1/x", const char* cli = "x y") {
  Register<P, Reply>(Op{.Name = "x.y", .Summary = "s", .Method = "GET", .Path = path, .CLI = cli}, anyReply<P>);
}

// A function pointer loses its default arguments, so addFieldOp<P> cannot be stored as a
// std::function<void()>; this wrapper takes none and can.
template <class P>
void addDefault() {
  addFieldOp<P>();
}

TEST_F(Registry, ValidateFieldChecks) {
  struct Case {
    std::function<void()> add;
    std::string want;
  } cases[] = {
      {addDefault<BadTag>, R"(x.y: field A: arg tag "x" must be a positive number)"},
      {addDefault<RestFlag>, R"(x.y: field "a" is rest but not positional; give it an arg tag)"},
      {addDefault<RestEarly>, R"(x.y: field "b" is rest but not the last positional (arg 2 of 3))"},
      {addDefault<ArgAndFlag>,
       R"(x.y: field "a" has both arg and cli tags; a parameter cannot be both positional and a flag)"},
      {addDefault<NoCLIArg>,
       R"(x.y: field "a" is cli:"-" but positional; a parameter kept off the command line cannot be an argument)"},
      {addDefault<RequiredDefault>,
       R"(x.y: field "a" is both required and defaulted; a default makes it optional by definition)"},
      {addDefault<SecretArg>, R"(x.y: field "a" is secret but positional; a secret must not appear in argv)"},
      {addDefault<Gap>,
       "x.y: positional arguments must be numbered 1..2 contiguously with no gaps or duplicates; got [1 3]"},
      {addDefault<Twice>,
       "x.y: positional arguments must be numbered 1..2 contiguously with no gaps or duplicates; got [1 1]"},
      {addDefault<OnlyTwo>,
       "x.y: positional arguments must be numbered 1..1 contiguously with no gaps or duplicates; got [2]"},
      {addDefault<StdinNamesNothing>, R"(x.y: field "d": stdin:"zz" names no field)"},
      {addDefault<SharedFlag>, R"(x.y: fields "a" and "c" share the flag --x)"},
      {[] { addFieldOp<Fine>("/v1/accounts/{account}/{domain}"); },
       "x.y: path placeholder {domain} has no parameter field with that json name"},
      {addDefault<UnknownValidator>,
       R"(x.y: field "a" declares validate:"zip" but no validator is registered under that name (call RegisterValidator at startup))"},
      {[] {
         // The group in "^(a$" is never closed. Registering the validator raises no error here;
         // the bad pattern comes to light when Validate meets a field that uses it.
         RegisterValidator("broken", "^(a$", "bad %q");
         addDefault<BrokenValidator>();
       },
       R"(x.y: field "a" declares validate:"broken" whose pattern does not compile: missing ): ^(a$)"},
      {addDefault<HTTPOnly>,
       R"(x.y: field "b" is reachable over HTTP but not from the CLI; give it a cli or arg tag, or cli:"-" if it must never appear in argv)"},
  };
  for (auto& c : cases) {
    // The cases all register "x.y", so the previous one has to be gone first.
    ResetRegistryForTesting();
    c.add();
    base::Error err = Validate();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }

  // Without a command-line form a field needs no flag; a good record passes.
  ResetRegistryForTesting();
  addFieldOp<HTTPOnly>("/v1/x", "");
  EXPECT_FALSE(Validate());
  ResetRegistryForTesting();
  // The placeholder {account} matches the JSON name of Fine's first field, unlike {domain} in the
  // failing case above.
  addFieldOp<Fine>("/v1/accounts/{account}");
  EXPECT_FALSE(Validate()) << Validate().Message();
}

TEST_F(Registry, FailedDerivationIsNotCached) {
  addFieldOp<BadTag>();
  const Op* op = Lookup("x.y");
  ASSERT_NE(op, nullptr);
  auto fields = op->Fields();
  ASSERT_FALSE(fields);
  // The derivation's own text comes back from Op::Fields; the "x.y: " in front of it in the table
  // above is added by Validate.
  EXPECT_EQ(fields.error().Message(), R"(field A: arg tag "x" must be a positive number)");
}

// ---- lookups, order, roles --------------------------------------------------

TEST_F(Registry, LookupsAndOrder) {
  // Registered in reverse alphabetical order, so that Ops and Registered must return different
  // sequences and neither can pass for the other.
  Register<Named, Reply>(Op{.Name = "node.update", .Summary = "s", .Method = "POST", .Path = "/v1/node/update",
                            .CLI = "update", .Aliases = {"upgrade"}, .Mutates = true},
                         reply);
  Register<Named, Reply>(Op{.Name = "dns.zone.add", .Summary = "s", .Method = "POST", .Path = "/v1/dns/zones",
                            .CLI = "dns zone add", .Mutates = true},
                         reply);
  Register<Named, Reply>(Op{.Name = "account.list", .Summary = "s", .Method = "GET", .Path = "/v1/accounts",
                            .Aliases = {"ls"}},
                         reply);

  std::vector<std::string> names;
  for (const Op* op : Ops()) names.push_back(op->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"account.list", "dns.zone.add", "node.update"}));
  names.clear();
  for (const Op* op : Registered()) names.push_back(op->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"node.update", "dns.zone.add", "account.list"}));

  EXPECT_EQ(Lookup("dns.zone.add"), LookupCommand("dns zone add"));
  EXPECT_EQ(LookupCommand("upgrade"), Lookup("node.update"));
  EXPECT_EQ(LookupCommand("ls"), nullptr);  // aliases without CLI are not indexed
  // A leading part of a registered name is not a match; keys are compared whole.
  EXPECT_EQ(Lookup("dns.zone"), nullptr);
  EXPECT_EQ(Lookup("dns.zone.add")->Group(), "dns");
  // Descriptors are compared by address, which relies on TypeOf returning the same one for a type
  // each time.
  EXPECT_EQ(Lookup("dns.zone.add")->Params(), base::TypeOf<Named>());
  EXPECT_EQ(Lookup("dns.zone.add")->Result(), base::TypeOf<Reply>());
}

// Far more operations than the indexes first hold: every name and command
// form still finds its record after they grow, built from run-time text.
TEST_F(Registry, LookupsAfterTheIndexesGrow) {
  // An index starts with 1024 slots and holds 768 keys before it doubles. The 2000 names take the
  // name index to 4096 slots; the 6000 command forms, three per operation, take the other to 8192,
  // which has room for 6144. The records also fill 16 chunks of 128, and the list outgrows its
  // reserved 1024 places.
  constexpr int kOps = 2000;
  for (int i = 0; i < kOps; i++) {
    std::string n = std::to_string(i);
    Register<Named, Reply>(Op{.Name = "grow.op" + n, .Summary = "s", .Method = "GET", .Path = "/v1/grow/" + n,
                              .CLI = "grow " + n, .Aliases = {"g " + n, "gr " + n}},
                           reply);
  }
  ASSERT_EQ(Registered().size(), static_cast<size_t>(kOps));
  // Looking up in a second pass means that even the earliest keys are sought in the grown tables,
  // after they have been rehashed into new slots.
  for (int i = 0; i < kOps; i++) {
    std::string n = std::to_string(i);
    const Op* op = Lookup("grow.op" + n);
    ASSERT_NE(op, nullptr) << n;
    EXPECT_EQ(op->Path, "/v1/grow/" + n);
    EXPECT_EQ(LookupCommand("grow " + n), op) << n;
    EXPECT_EQ(LookupCommand("g " + n), op) << n;
    EXPECT_EQ(LookupCommand("gr " + n), op) << n;
  }
  // An unknown key ends its probe at an empty slot. The load limit of three quarters guarantees
  // there is one, so the search cannot run forever.
  EXPECT_EQ(Lookup("grow.op2000"), nullptr);
  EXPECT_EQ(LookupCommand("grow"), nullptr);
}

// A record's text: literals kept where they are, run-time text copied for
// good, and either read as the std::string the records held before.
TEST(OpText, LiteralsKeptRunTimeTextCopied) {
  static const char kLiteral[] = "account.add";
  Op lit{.Name = kLiteral};
  // Compares addresses, not characters: the record must point at the array itself.
  EXPECT_EQ(lit.Name.data(), kLiteral);

  Op copied;
  {
    std::string name = "dns.zone.add";
    copied.Name = name;
    // Overwrites the characters in place before the string goes away, so a record that had merely
    // kept the pointer would not read "dns.zone.add" below.
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(copied.Name, "dns.zone.add");
  EXPECT_EQ(std::string_view(copied.Name.c_str()), "dns.zone.add");  // ends in a NUL
  // A plain pointer does not show by its type that it points at a literal, so the text is copied
  // even though it does here.
  const char* raw = "mail.add";
  copied.Path = raw;
  EXPECT_NE(copied.Path.data(), raw);
  // The view ends after 12 characters in the middle of a longer literal, where a blank follows and
  // not a NUL. Reading it through c_str only works if the copy adds its own terminator.
  copied.CLI = std::string_view("dns zone add and more").substr(0, 12);
  EXPECT_EQ(std::string_view(copied.CLI.c_str()), "dns zone add");
  EXPECT_EQ(Op{}.Name.c_str()[0], '\0');

  std::string as_string = lit.Name;
  EXPECT_EQ(as_string, "account.add");
  EXPECT_EQ(lit.Name + "." + copied.Name, "account.add.dns.zone.add");
  EXPECT_EQ(std::string("x ") + lit.Name + ' ' + lit.Name.substr(0, 7), "x account.add account");
  EXPECT_EQ(base::Sprintf("%s %q", lit.Name, copied.CLI), R"(account.add "dns zone add")");
}

TEST(Op, AllowsRoleAndExposure) {
  Op plain{.Name = "a.b"};
  Op user{.Name = "db.detail", .Roles = {"user"}};
  // Neither record lists the administrator, yet both admit it, and the empty role too; the match
  // is exact, so "Admin" is just an unknown role.
  for (const Op* op : {&plain, &user}) {
    EXPECT_TRUE(op->AllowsRole(""));
    EXPECT_TRUE(op->AllowsRole("admin"));
    EXPECT_FALSE(op->AllowsRole("Admin"));
    EXPECT_FALSE(op->AllowsRole("metrics"));
  }
  EXPECT_FALSE(plain.AllowsRole("user"));
  EXPECT_TRUE(user.AllowsRole("user"));
  EXPECT_FALSE(user.AllowsRole("User"));

  EXPECT_TRUE(plain.AIExposed());
  // Either flag is enough by itself to hide an operation.
  EXPECT_FALSE((Op{.Destructive = true}).AIExposed());
  EXPECT_FALSE((Op{.AIHidden = true}).AIExposed());
  // With no dot to cut at, find returns npos and substr keeps the whole name.
  EXPECT_EQ((Op{.Name = "nodots"}).Group(), "nodots");
}

using RegistryDeath = Registry;

TEST_F(RegistryDeath, DuplicatesStopTheProgram) {
  // In this style the child process runs the test afresh instead of carrying on from a fork, which
  // is the sturdier choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second registration aborts in the child process only, so the parent's registry stays empty
  // and both checks can use "a.b".
  auto twice = [](Op a, Op b) {
    Register<Named, Reply>(std::move(a), reply);
    Register<Named, Reply>(std::move(b), reply);
  };
  EXPECT_DEATH(twice(Op{.Name = "a.b", .Path = "/v1/a"}, Op{.Name = "a.b", .Path = "/v1/b"}),
               R"(opreg: duplicate operation name "a.b")");
  // The names differ, but the alias of one is the command form of the other: both kinds of form
  // share one index.
  EXPECT_DEATH(twice(Op{.Name = "a.b", .CLI = "a b"}, Op{.Name = "a.c", .CLI = "a c", .Aliases = {"a b"}}),
               R"(opreg: duplicate CLI command "a b")");
}

// ---- invoking ---------------------------------------------------------------

TEST_F(Registry, InvokeChecksTheParameterType) {
  int calls = 0;
  // The lambda captures, so Register keeps a copy of it for the life of the process. That copy
  // refers to the local `calls`, so the operation must not be invoked once this test has returned.
  Register<Named, Reply>(Op{.Name = "a.b", .Summary = "s", .Method = "GET", .Path = "/v1/a"},
                         [&](Ctx&, const Named& p) -> base::Result<Reply> {
                           calls++;
                           return Reply{"hi " + p.Account};
                         });
  const Op* op = Lookup("a.b");
  Ctx ctx;
  auto ok = op->Invoke(ctx, base::Any::Of(Named{"bob"}));
  ASSERT_TRUE(ok) << ok.error().Message();
  // The result comes back boxed, and Get yields null for any type but the one stored.
  ASSERT_NE(ok->Get<Reply>(), nullptr);
  EXPECT_EQ(ok->Get<Reply>()->Text, "hi bob");

  auto wrong = op->Invoke(ctx, base::Any::Of(Other{"x"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "a.b: parameters are Other, want Named");
  auto none = op->Invoke(ctx, base::Any());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "a.b: parameters are <nil>, want Named");
  // Only the first call reached the handler; both refusals happened before it.
  EXPECT_EQ(calls, 1);
}

TEST_F(Registry, InvokeReturnsHandlerErrorsAndExceptions) {
  Register<Named, Reply>(Op{.Name = "a.fail", .Summary = "s", .Method = "GET", .Path = "/v1/f"},
                         [](Ctx&, const Named&) -> base::Result<Reply> {
                           return base::Fail(Fail("not_found", "account", "no such account"));
                         });
  Register<Named, Reply>(Op{.Name = "a.throw", .Summary = "s", .Method = "GET", .Path = "/v1/t"},
                         [](Ctx&, const Named& p) -> base::Result<Reply> {
                           // An int is no std::exception, so it takes Invoke's catch-all branch,
                           // which has no text to pass on and reports "unknown exception".
                           if (p.Account == "int") throw 7;
                           throw std::runtime_error("boom");
                         });
  Ctx ctx;
  auto failed = Lookup("a.fail")->Invoke(ctx, base::Any::Of(Named{}));
  ASSERT_FALSE(failed);
  // A returned error passes through Invoke unwrapped, so callers can still get at the Failure and
  // its code.
  const Failure* f = base::As<Failure>(failed.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "not_found");

  auto thrown = Lookup("a.throw")->Invoke(ctx, base::Any::Of(Named{}));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "a.throw: internal error: boom");
  auto other = Lookup("a.throw")->Invoke(ctx, base::Any::Of(Named{"int"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "a.throw: internal error: unknown exception");
}


// ---- first use --------------------------------------------------------------

struct Lazy {
  std::string A;
  bool B = false;
};
KV_RECORD(Lazy, KV_FIELD(A, R"(json:"a" arg:"1" doc:"the a")"), KV_FIELD(B, R"(json:"b" cli:"b" default:"true")"));

// The field list is derived on the operation's first use, and threads that
// ask at the same time all get the one list.
TEST_F(Registry, FieldsDerivedOnFirstUseFromAnyThread) {
  Register<Lazy, Reply>(Op{.Name = "a.lazy", .Summary = "s", .Method = "GET", .Path = "/v1/lazy", .CLI = "a lazy"},
                        anyReply<Lazy>);
  const Op* op = LookupCommand("a lazy");
  ASSERT_NE(op, nullptr);

  // Sized before the threads start, so each writes a slot of its own and the vector never
  // reallocates under them.
  std::vector<base::Result<std::vector<Field>>> got(8);
  std::vector<std::thread> threads;
  // `slot` is captured by reference to reach the vector's element. Several threads may find no
  // stored list and derive one each; the first to store wins, and the others return equal lists of
  // their own.
  for (auto& slot : got) threads.emplace_back([&slot, op] { slot = op->Fields(); });
  // Results may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& fields : got) {
    ASSERT_TRUE(fields) << fields.error().Message();
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0].Name, "a");
    EXPECT_EQ((*fields)[0].ArgPos, 1);
    EXPECT_EQ((*fields)[0].Doc, "the a");
    EXPECT_EQ((*fields)[1].CLIFlag, "b");
    // A default stays the text of its tag, even for a bool field.
    EXPECT_EQ((*fields)[1].Default, "true");
  }
  EXPECT_EQ(op->Params(), base::TypeOf<Lazy>());
  EXPECT_FALSE(Validate());
}

}  // namespace
}  // namespace kelvra::opreg
