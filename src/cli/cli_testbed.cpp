// Test-bed operations of the command line: one of each shape the dispatcher
// treats differently. The test-bed binary alone links them; with
// KELVCTL_TESTBED_ROOT set, its paths are rooted there so the node write
// lock lives in a temporary tree. They are registered only when
// KELVCTL_TESTBED_CLI is set, so other tests see the test-bed unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::cli {

namespace {

using opreg::Ctx;
using opreg::Register;

struct ShowParams {
  std::string Name;
  int64_t Count = 0;
  bool Verbose = false;
  std::string Kind;
};
KV_RECORD(ShowParams,
          KV_FIELD(Name, R"(json:"name" arg:"1")"),
          KV_FIELD(Count, R"(json:"count" cli:"count" default:"1")"),
          KV_FIELD(Verbose, R"(json:"verbose" cli:"verbose")"),
          KV_FIELD(Kind, R"(json:"kind" cli:"kind" enum:"web,mail" default:"web")"));

struct Site {
  std::string Name;
  // Filled by show under --verbose and by one of list's sites; its JSON tag is "-", where the
  // other fields have a name.
  std::vector<std::string> Roles;
  int64_t Count = 0;
  std::string Note;
};
KV_RECORD(Site,
          KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Roles, R"(json:"roles")"),
          KV_FIELD(Count, R"(json:"count")"),
          KV_FIELD(Note, R"(json:"-")"));

base::Result<Site> show(Ctx& ctx, const ShowParams& p) {
  ctx.Logf("looking up %s", p.Name);
  return Site{p.Name, {p.Kind, "dns"}, p.Count, p.Verbose ? "<loud & clear>" : ""};
}

struct NoParams {};
KV_RECORD(NoParams);

// The rows are uneven: a null pointer between two sites, an empty role list, counts of one and two
// digits. Whatever prints the list must test each pointer before reading through it.
base::Result<std::vector<std::shared_ptr<Site>>> list(Ctx&, const NoParams&) {
  return std::vector<std::shared_ptr<Site>>{std::make_shared<Site>(Site{"a", {"web"}, 1, ""}), nullptr,
                                            std::make_shared<Site>(Site{"bbb", {}, 22, "x"})};
}

// Its command form, "tb list wide", begins with the whole of "tb list". DispatchCLI tries three
// words before two, so "wide" selects this operation instead of reaching list as an argument.
base::Result<std::vector<std::string>> listWide(Ctx&, const NoParams&) {
  return std::vector<std::string>{"one", "two"};
}

// Waits for a byte on standard input, or for its end: a test that runs an
// operation with --hold says so when the operation is to go on, so it holds
// the node write lock exactly as long as the test needs.
void holdUntilTold() {
  // The byte's value is thrown away, but each call takes one: a batch of 3 units with --hold needs
  // three bytes, or the end of input.
  char c;
  // Only an interrupted read is tried again. End of input returns 0 and other errors carry a
  // different errno, so both end the wait and a closed standard input cannot hang the operation.
  while (::read(0, &c, 1) < 0 && errno == EINTR) {
  }
}

// Shared by touch, unlocked and fail, but only touch acts on Hold; the other two accept the flag
// and ignore it.
struct TouchParams {
  std::string Name;
  bool Hold = false;
};
KV_RECORD(TouchParams,
          KV_FIELD(Name, R"(json:"name" arg:"1" default:"site")"),
          KV_FIELD(Hold, R"(json:"hold" cli:"hold")"));

struct Touched {
  std::string Name;
};
KV_RECORD(Touched, KV_FIELD(Name, R"(json:"name")"));

// Writes by three routes: the context's log, its warning, and the process's own standard output.
// Under --json the dispatcher points descriptor 1 at standard error during the call, so the direct
// line cannot mix with the JSON result.
base::Result<Touched> touch(Ctx& ctx, const TouchParams& p) {
  ctx.Logf("touching %s", p.Name);
  ctx.Warnf("warning: %s was touched", p.Name);
  // Printed straight to the process's standard output, past the context.
  std::printf("direct %s\n", p.Name.c_str());
  // stdio buffers fully when standard output is a pipe, so without the flush the line could stay
  // unseen while the operation holds.
  std::fflush(stdout);
  if (p.Hold) holdUntilTold();
  return Touched{p.Name};
}

struct Said {
  // The underscore keeps the field apart from the Text() method, as C++ forbids one name for both;
  // the JSON name is still "text".
  std::string Text_;
  std::string Text() const { return Text_; }
};
KV_RECORD(Said, KV_FIELD(Text_, R"(json:"text")"));

// Its registration sets Unlocked, so lockForCLI gives it no lock and it can finish while another
// process holds the node. The pid in the text shows which process ran it.
base::Result<Said> unlocked(Ctx&, const TouchParams& p) {
  return Said{base::Sprintf("unlocked %s ran as pid %d", p.Name, static_cast<int64_t>(::getpid()))};
}

struct BatchParams {
  int64_t Units = 3;
  bool Hold = false;
};
KV_RECORD(BatchParams,
          KV_FIELD(Units, R"(json:"units" cli:"units" default:"3")"),
          KV_FIELD(Hold, R"(json:"hold" cli:"hold")"));

// With --hold, every unit says that it holds and waits to be told to go on.
base::Result<Said> batch(Ctx& ctx, const BatchParams& p) {
  // Zero or negative Units skips the loop and still succeeds, with a text such as "0 units".
  for (int64_t i = 1; i <= p.Units; i++) {
    if (p.Hold) {
      // Logged before the read, so a test that waits for this line knows which unit its next byte
      // releases.
      ctx.Logf("holding unit %d", i);
      holdUntilTold();
    }
    ctx.Progress(i, p.Units, "units");
    ctx.Logf("unit %d done", i);
    // The yield follows every unit, the last included, so 3 units yield three times. An error here
    // ends the batch with the finished units left done.
    if (auto err = ctx.Yield()) return base::Fail(err);
  }
  return Said{base::Sprintf("%d units", p.Units)};
}

struct LoginParams {
  std::string User;
  std::string Password;
  std::string Token;
  bool TokenStdin = false;
};
KV_RECORD(LoginParams,
          KV_FIELD(User, R"(json:"user" arg:"1")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true")"),
          KV_FIELD(Token, R"(json:"token" cli:"-" secret:"true")"),
          KV_FIELD(TokenStdin, R"(json:"token_stdin" cli:"token-stdin" stdin:"token")"));

struct LoggedIn {
  std::string User;
  std::string Password;
  std::string Token;
  bool TokenStdin = false;
};
KV_RECORD(LoggedIn,
          KV_FIELD(User, R"(json:"user")"),
          KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(Token, R"(json:"token")"),
          KV_FIELD(TokenStdin, R"(json:"token_stdin")"));

base::Result<LoggedIn> login(Ctx&, const LoginParams& p) { return LoggedIn{p.User, p.Password, p.Token, p.TokenStdin}; }

struct SayParams {
  std::string Who;
  std::string Words;
  std::string To;
};
KV_RECORD(SayParams,
          KV_FIELD(Who, R"(json:"who" arg:"1")"),
          KV_FIELD(Words, R"(json:"words" arg:"2" rest:"true")"),
          KV_FIELD(To, R"(json:"to" cli:"to" repeat:"true")"));

// The brackets mark where To begins and ends, so an empty one still shows: ann, "hi all" and bob
// give "ann says hi all to [bob]".
base::Result<std::string> say(Ctx&, const SayParams& p) { return p.Who + " says " + p.Words + " to [" + p.To + "]"; }

struct CheckParams {
  int64_t Code = 0;
};
KV_RECORD(CheckParams, KV_FIELD(Code, R"(json:"code" cli:"code")"));

struct Health {
  std::string State;
  int64_t Code = 0;
  // Lets a successful call end with a non-zero status: DispatchCLI asks the result for its code
  // and uses 0 when there is none.
  int ExitCode() const { return static_cast<int>(Code); }
};
KV_RECORD(Health, KV_FIELD(State, R"(json:"state")"), KV_FIELD(Code, R"(json:"code")"));

base::Result<Health> check(Ctx&, const CheckParams& p) { return Health{p.Code ? "degraded" : "ok", p.Code}; }

struct AskParams {
  std::string Answer;
};
KV_RECORD(AskParams, KV_FIELD(Answer, R"(json:"answer" cli:"answer")"));

base::Result<std::string> ask(Ctx&, const AskParams& p) { return "answer: " + p.Answer; }

// Fails on every call; Touched is there only as the result type that the registration needs.
base::Result<Touched> fail(Ctx&, const TouchParams& p) {
  return base::Fail(opreg::Fail("not_found", "name", base::Sprintf("site <%s> & co not found", p.Name)));
}

void registerCLITestbed() {
  // Done before the next check, so the root takes effect even when no operation is registered. An
  // empty variable counts as unset in both tests; any other text, "0" included, counts as set.
  if (const char* root = std::getenv("KELVCTL_TESTBED_ROOT"); root && *root) paths::SetRootForTesting(root);
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;

  Register<ShowParams, Site>({.Name = "testbed.cli.show", .Summary = "Show one test site", .Method = "GET",
                              .Path = "/v1/testbed/cli/{name}", .CLI = "tb show"},
                             show);
  Register<NoParams, std::vector<std::shared_ptr<Site>>>(
      {.Name = "testbed.cli.list", .Summary = "List test sites", .Method = "GET", .Path = "/v1/testbed/cli",
       .CLI = "tb list"},
      list);
  Register<NoParams, std::vector<std::string>>({.Name = "testbed.cli.list-wide", .Summary = "List texts",
                                                .Method = "GET", .Path = "/v1/testbed/cli/wide",
                                                .CLI = "tb list wide"},
                                               listWide);
  Register<TouchParams, Touched>({.Name = "testbed.cli.touch", .Summary = "A locked mutation", .Method = "POST",
                                  .Path = "/v1/testbed/cli/touch", .CLI = "tb touch", .Mutates = true},
                                 touch);
  Register<TouchParams, Said>({.Name = "testbed.cli.unlocked", .Summary = "An unlocked mutation", .Method = "POST",
                               .Path = "/v1/testbed/cli/unlocked", .CLI = "tb unlocked", .Mutates = true,
                               .Unlocked = true},
                              unlocked);
  Register<BatchParams, Said>({.Name = "testbed.cli.batch", .Summary = "A batch that yields between units",
                               .Method = "POST", .Path = "/v1/testbed/cli/batch", .CLI = "tb batch",
                               .Mutates = true, .Batch = true},
                              batch);
  Register<LoginParams, LoggedIn>({.Name = "testbed.cli.login", .Summary = "Takes secrets", .Method = "POST",
                                   .Path = "/v1/testbed/cli/login", .CLI = "tb login", .Mutates = true,
                                   .Unlocked = true},
                                  login);
  Register<SayParams, std::string>({.Name = "testbed.cli.say", .Summary = "Takes a rest argument", .Method = "GET",
                                    .Path = "/v1/testbed/cli/say", .CLI = "tb say"},
                                   say);
  Register<CheckParams, Health>({.Name = "testbed.cli.check", .Summary = "Sets the exit status", .Method = "GET",
                                 .Path = "/v1/testbed/cli/check", .CLI = "tb check"},
                                check);
  Register<AskParams, std::string>(
      {.Name = "testbed.cli.ask", .Summary = "Completed on the command line", .Method = "GET",
       .Path = "/v1/testbed/cli/ask", .CLI = "tb ask",
       .CLIInput = [](const base::Any& in) -> base::Result<base::Any> {
         AskParams p = *in.Get<AskParams>();
         // Stops the command before the lock is sought and before ask runs.
         if (p.Answer == "none") return base::Fail(base::New("no answer given"));
         // Fills the gap on the command line alone: a bare "tb ask" gives "answer: from the hook".
         if (p.Answer.empty()) p.Answer = "from the hook";
         return base::Any::Of(p);
       }},
      ask);
  Register<TouchParams, Touched>({.Name = "testbed.cli.fail", .Summary = "Fails with a failure", .Method = "GET",
                                  .Path = "/v1/testbed/cli/fail", .CLI = "tb fail"},
                                 fail);
  // Runs touch under a three-word form. "tb zone" by itself matches no command, so groupUsageError
  // answers "usage: kelvctl tb zone add ...".
  Register<TouchParams, Touched>({.Name = "testbed.cli.zone-add", .Summary = "A three-word form", .Method = "POST",
                                  .Path = "/v1/testbed/cli/zone", .CLI = "tb zone add", .Mutates = true},
                                 touch);
}

// Nothing here calls registerCLITestbed directly; constructing this object at start-up hands it
// over, so without the object the operations would stay unregistered.
const opreg::TestbedRegistration reg("cli", registerCLITestbed);

}  // namespace

}  // namespace kelvra::cli
