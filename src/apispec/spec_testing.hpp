// Test-only: a registry of operations that exercise the builder's edge
// cases, shared by the apispec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/source_dir.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apispec::edge {

// Parameters of site.show. The json name "name" is the same word as the {name} segment of that
// operation's path, so the record pairs one field that has a place in the path with one, Verbose,
// that has none.
struct SiteName {
  std::string Name;
  bool Verbose = false;
};
KV_RECORD(SiteName, KV_FIELD(Name, R"(json:"name" arg:"1" doc:"The site")"),
          KV_FIELD(Verbose, R"(json:"verbose" cli:"verbose" doc:"Say more")"));

// Parameters of site.add, whose path has no placeholder. The positional words are Site, Kind and
// Alias: Alias is number 3 but is declared last, after the flags, so the positional numbers do not
// run together in the declaration.
struct SiteAdd {
  std::string Site, Kind, Password, Mode;
  int64_t Count = 0;
  std::string Note, Token, Alias;
};
// Each odd tag is deliberate test material, so tidying one changes what is covered. The enum "b,a"
// is not in alphabetical order, the text of Note holds the characters that HTML escaping rewrites,
// and Count and Token are both required while only Token carries ai:"-".
KV_RECORD(SiteAdd, KV_FIELD(Site, R"(json:"site" arg:"1" doc:"Name of the new site")"),
          KV_FIELD(Kind, R"(json:"kind" arg:"2" default:"web")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true" doc:"Its first password")"),
          KV_FIELD(Mode, R"(json:"mode" cli:"mode" enum:"b,a" default:"")"),
          KV_FIELD(Count, R"(json:"count" cli:"count" required:"true")"),
          KV_FIELD(Note, R"(json:"note" cli:"note" doc:"Say <why> & how")"),
          KV_FIELD(Token, R"(json:"token" cli:"token" required:"true" ai:"-")"),
          KV_FIELD(Alias, R"(json:"alias" arg:"3" default:"")"));

// Parameters of site.remove. Name is in the path, but Keep is a second positional word with no
// segment there, which gives a DELETE operation input beyond its path.
struct SiteDrop {
  std::string Name, Keep;
  bool Force = false;
};
KV_RECORD(SiteDrop, KV_FIELD(Name, R"(json:"name" arg:"1")"), KV_FIELD(Keep, R"(json:"keep" arg:"2")"),
          KV_FIELD(Force, R"(json:"force" cli:"force")"));

// Parameters of site.touch, a POST whose one field already fills {name} in the path, so no field
// is left over for a body.
struct SiteOnly {
  std::string Name;
};
KV_RECORD(SiteOnly, KV_FIELD(Name, R"(json:"name" arg:"1")"));

// Parameters of site.tune. After Name goes to the path, an integer and a boolean remain for the
// PATCH.
struct SiteTune {
  std::string Name;
  int64_t Workers = 0;
  bool Cache = false;
};
KV_RECORD(SiteTune, KV_FIELD(Name, R"(json:"name" arg:"1")"), KV_FIELD(Workers, R"(json:"workers" cli:"workers")"),
          KV_FIELD(Cache, R"(json:"cache" cli:"cache")"));

struct AccountOnly {
  std::string Account;
};
KV_RECORD(AccountOnly, KV_FIELD(Account, R"(json:"account" arg:"1")"));

// Serves on both sides: as the parameters of ping.check and import.uploads, and as the result of
// site.remove and site.touch.
struct Nothing {};
KV_RECORD(Nothing);

// Reached by several routes: directly as the result of site.add, as a list element in
// import.uploads and SiteView, behind a pointer in SiteView, and twice in Pair.
struct Owner {
  std::string Name;
};
KV_RECORD(Owner, KV_FIELD(Name, R"(json:"name")"));

struct BaseInfo {
  std::string Zone;
};
KV_RECORD(BaseInfo, KV_FIELD(Zone, R"(json:"zone")"));

// Result of site.show, with one member for each kind of type to describe: embedded record, list,
// map, time, narrow integers, free-form value, optional and pointer. The numbers have initial
// values because the handler returns a default-built SiteView.
struct SiteView {
  BaseInfo Base;
  std::vector<Owner> Sites;
  std::map<std::string, std::string> Labels;
  base::Time Created;
  uint32_t Size = 0;
  int8_t Small = 0;
  base::Any Extra;
  std::string Hidden, Plain, secret;
  double Ratio = 0;
  std::optional<int64_t> Maybe;
  std::shared_ptr<Owner> Boss;
};
// Member names and published names differ on purpose: Boss is published as "owner", Hidden is
// tagged json:"-", and secret is a member in lower case. Ratio is the one field with omitempty.
KV_RECORD(SiteView, KV_EMBED(Base), KV_FIELD(Sites, R"(json:"sites")"), KV_FIELD(Labels, R"(json:"labels")"),
          KV_FIELD(Created, R"(json:"created")"), KV_FIELD(Size, R"(json:"size")"),
          KV_FIELD(Small, R"(json:"small")"), KV_FIELD(Extra, R"(json:"extra")"), KV_FIELD(Hidden, R"(json:"-")"),
          KV_FIELD(Plain, ""), KV_FIELD(secret, R"(json:"secret")"), KV_FIELD(Ratio, R"(json:"ratio,omitempty")"),
          KV_FIELD(Maybe, R"(json:"maybe")"), KV_FIELD(Boss, R"(json:"owner")"));

// A record that holds itself, directly and through a list.
struct Tree {
  std::string Name;
  // std::vector may hold Tree while Tree is still incomplete, and so may the shared_ptr below. A
  // plain Tree member would not compile.
  std::vector<Tree> Children;
  std::shared_ptr<Tree> Parent;
};
KV_RECORD(Tree, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Children, R"(json:"children")"),
          KV_FIELD(Parent, R"(json:"parent")"));

// Two members of one record type side by side, so Owner is met twice within a single record.
struct Pair {
  Owner Left, Right;
};
KV_RECORD(Pair, KV_FIELD(Left, R"(json:"left")"), KV_FIELD(Right, R"(json:"right")"));

// P and R cannot be deduced from op, so each call spells them out.
template <class P, class R>
void add(opreg::Op op) {
  // The handler ignores its input and returns R{}, so an operation here matters for its declared
  // shape and not for its behaviour. R must therefore be default-constructible.
  opreg::Register<P, R>(std::move(op), [](opreg::Ctx&, const P&) -> base::Result<R> { return R{}; });
}

// The edge-case operations.
inline void registerEdgeOps(std::string ping_summary = "Answer") {
  // Designated initialisers must keep the order in which Op declares its members; those left out
  // keep Op's own defaults. This operation shares its path with site.remove, and only the method
  // tells the two apart.
  add<SiteName, SiteView>({.Name = "site.show", .Summary = "Show a site", .Method = "GET",
                           .Path = "/v1/sites/{name}", .CLI = "site show"});
  // The one operation here with Roles, Billable and ReturnsSecret; its summary also holds angle
  // brackets.
  add<SiteAdd, Owner>({.Name = "site.add", .Summary = "Add a site for <account>", .Method = "POST",
                       .Path = "/v1/sites", .CLI = "site add", .Mutates = true, .Roles = {"user"},
                       .Billable = true, .ReturnsSecret = true});
  // The one operation here marked Destructive.
  add<SiteDrop, Nothing>({.Name = "site.remove", .Summary = "Remove a site", .Method = "DELETE",
                          .Path = "/v1/sites/{name}", .CLI = "site remove", .Mutates = true,
                          .Destructive = true});
  add<SiteOnly, Nothing>({.Name = "site.touch", .Summary = "Touch a site", .Method = "POST",
                          .Path = "/v1/sites/{name}/touch", .CLI = "site touch", .Mutates = true});
  add<SiteTune, Tree>({.Name = "site.tune", .Summary = "Tune a site", .Method = "PATCH",
                       .Path = "/v1/sites/{name}/tune", .CLI = "site tune", .Mutates = true});
  // Has no CLI words, and its result is a bare string rather than a record. The summary comes from
  // the caller, so a test can register a set that differs in this one text.
  add<Nothing, std::string>({.Name = "ping.check", .Summary = std::move(ping_summary), .Method = "GET", .Path = "/v1/ping",
                             .Deprecated = true, .AIHidden = true});
  // The result is a list at the top level, with no record around it.
  add<Nothing, std::vector<Owner>>({.Name = "import.uploads", .Summary = "List staged uploads", .Method = "GET",
                                    .Path = "/v1/import/uploads", .CLI = "import uploads"});
  // The result is a map at the top level, and the path parameter sits between two fixed segments
  // instead of at the end.
  add<AccountOnly, std::map<std::string, int64_t>>({.Name = "files.usage", .Summary = "Disk use by folder",
                                                    .Method = "GET", .Path = "/v1/files/{account}/usage",
                                                    .CLI = "files usage"});
}

}  // namespace kelvra::apispec::edge

namespace kelvra::apispec {

using edge::Pair;
using edge::Tree;

// Runs gofmt -l, go vet and go build over a Go module made by a test (with
// a Go cache in the build tree, nothing fetched); what they printed, or
// empty when the module is clean.
inline std::string goCheck(const std::string& module) {
  // GOENV=off ignores the user's saved Go settings and GOPROXY=off forbids downloads. The cache is
  // shared by all modules, while GOPATH is a sibling of the module directory, so "./..." does not
  // walk into it.
  const std::string env = "GOFLAGS=-mod=mod GOPROXY=off GOENV=off GOCACHE=" + testing::BuildDir() +
                          "/tools/gocache GOPATH=" + module + ".gopath";
  std::string problems;
  for (const std::string cmd : {"gofmt -l .", "go vet ./...", "go build ./..."}) {
    FILE* p = ::popen(("cd " + module + " && env " + env + " " + cmd + " 2>&1").c_str(), "r");
    // Returns text, since an empty string would tell the caller that the module is clean.
    if (!p) return "cannot run " + cmd;
    std::string text;
    char buf[4096];
    // Reads to the end before pclose, so the tool can write all its output before the pipe is
    // closed.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = ::pclose(p);
    // Both tests are needed: gofmt -l lists badly formatted files yet exits with 0, and a failed
    // cd gives a status but no captured text. The loop goes on, so one tool's findings do not hide
    // the next one's.
    if (status != 0 || !text.empty()) problems += cmd + ":\n" + text;
  }
  return problems;
}

using Command = std::function<base::Error(const std::vector<std::string>&)>;

// Each test starts from the edge-case registry and leaves an empty one.
class EdgeRegistry : public ::testing::Test {
 protected:
  // Runs a command with standard output and error captured.
  static base::Error run(const Command& cmd, const std::vector<std::string>& words, std::string* out = nullptr,
                         std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are open here and are collected straight after. googletest allows one capture
    // per stream at a time, so cmd must not start its own and calls to run cannot nest.
    base::Error e = cmd(words);
    std::string o = ::testing::internal::GetCapturedStdout(), r = ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = r;
    return e;
  }
  // Compares with testdata/<name>, or writes it with KELVRA_UPDATE_GOLDEN=1.
  static void expectGolden(const std::string& name, const std::string& text) {
    const std::string golden =
        (std::filesystem::path(KELVRA_SOURCE_DIR) / "src" / "apispec" / "testdata" / name).string();
    // Only the variable's presence counts, so any value, even 0, turns writing on. The comparison
    // still runs afterwards, against the file just written.
    if (std::getenv("KELVRA_UPDATE_GOLDEN")) testing::WriteFile(golden, text);
    EXPECT_EQ(text, testing::ReadFile(golden));
  }
  void SetUp() override {
    opreg::ResetRegistryForTesting();
    edge::registerEdgeOps();
    // Validation comes after registration so it sees the whole set. A fatal failure in SetUp makes
    // googletest skip the test body.
    base::Error invalid = opreg::Validate();
    ASSERT_FALSE(invalid) << invalid.Message();
  }
  // googletest calls this even when SetUp failed fatally, so the operations do not leak into the
  // next test.
  void TearDown() override { opreg::ResetRegistryForTesting(); }
};

}  // namespace kelvra::apispec
