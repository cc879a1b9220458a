// The PHP policy operations in a temporary root: the policy file, the
// product builds' extension directories, and the view's texts.
#include "php/policy_ops.hpp"
#include "php/overrides.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::php {
namespace {

using kelvra::testing::failureOrPlain;

// Each test gets its own root, so policy, node and domain files from one test are not seen by
// another. Operations are called directly as functions, without the registry, and their log lines
// are collected in logs_ for comparison.
class PHPPolicyOps : public ::testing::Test {
 protected:
  // The reconcile steps and the node record must be in place before any change, because each
  // successful one ends in reconcilePHPPolicy, which loads the node first. root_ is a member, so
  // it already exists when these paths are resolved.
  void SetUp() override {
    testing::FillReconcileSteps();
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: [web]\nwebserver: nginx\n");
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // A product build of 8.4 that ships these extensions.
  void ships(std::initializer_list<const char*> exts) {
    // Empty files are enough here, since the tests only look at which extension names are
    // reported.
    testing::WriteFile(paths::At("/opt/kelvra/php/84/sbin/php-fpm"), "");
    for (const char* e : exts)
      testing::WriteFile(paths::At(std::string("/opt/kelvra/php/84/lib/php/extensions/no-debug-20240924/") + e + ".so"), "");
  }
  // Returns the raw text, so a test can show that an operation left the file exactly as it was.
  std::string file() { return testing::ReadFile(paths::At("/etc/kelvra/php-policy.yaml")); }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_;
};

// Walks through the refusals in the order phpPolicySet makes them: empty name, forbidden name, bad
// characters, scope, then max. The third case tries to close the bracket and start a second pool
// line, which the name pattern stops.
TEST_F(PHPPolicyOps, SetRefusesWhatMustNeverReachAPool) {
  struct Case {
    PHPPolicySetParams p;
    std::string want;
  } cases[] = {
      {{.Directive = "  "}, "php_policy_invalid/directive: name the directive"},
      {{.Directive = " OPEN_BASEDIR "},
       "php_policy_forbidden/directive: OPEN_BASEDIR is never a customer setting on a shared node: it is the "
       "isolation of an account, rendered from the account's own home, and PHP only lets it be tightened. Change "
       "what a site may do with "},
      {{.Directive = "memory_limit] = 1\nphp_admin_value[open_basedir"},
       "php_policy_invalid/directive: \"memory_limit] = 1\\nphp_admin_value[open_basedir\" is not a php.ini "
       "directive name"},
      {{.Directive = "a b"}, "php_policy_invalid/directive: \"a b\" is not a php.ini directive name"},
      {{.Directive = "memory_limit", .Scope = "global"},
       "php_policy_invalid/scope: scope is request or pool, not \"global\""},
      {{.Directive = "memory_limit", .Max = " 2X"},
       "php_policy_invalid/max: max takes a number or a size like 512M, not \" 2X\""},
  };
  // The max is refused before the policy file is read: an unreadable one
  // does not get in the way.
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"), "directives: [unreadable");
  // Only the start is compared, because the forbidden message goes on with the list of default
  // directive names.
  for (const Case& c : cases) {
    auto v = phpPolicySet(ctx_, c.p);
    ASSERT_FALSE(v) << c.want;
    EXPECT_TRUE(failureOrPlain(v.error()).starts_with(c.want)) << failureOrPlain(v.error());
  }
  // Checks the other end of that message: the last default name closes it, although the policy
  // file cannot be read.
  auto v = phpPolicySet(ctx_, {.Directive = "OPEN_BASEDIR"});
  EXPECT_TRUE(failureOrPlain(v.error()).ends_with(state::DefaultPHPPolicy().DirectiveNames().back()))
      << failureOrPlain(v.error());
  // None of the refusals replaced the broken file.
  EXPECT_EQ(file(), "directives: [unreadable");
}

// Follows entries from set through show to unset, and checks both the stored fields and the
// printed table.
TEST_F(PHPPolicyOps, SetUnsetAndTheText) {
  // The scope is left out to get the "request" default, and the trailing comma in Values must not
  // produce an empty third value.
  auto v = phpPolicySet(ctx_, {.Directive = "memory_limit", .Max = "1G", .Values = "128M, 256M,"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(logs_.back(), "/etc/kelvra/php-policy.yaml: memory_limit (request scope)");
  struct stat st {};
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/php-policy.yaml").c_str(), &st), 0);
  // The stored policy is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The capital letters make this a second entry, so the memory_limit set above must keep its own
  // bounds.
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "Memory_Limit", .Scope = "pool", .Note = "capital M"}));
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "upload_max_filesize", .Max = "64M"}));
  // The second set carries no Max, so the 64M from the line before must be gone afterwards.
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "upload_max_filesize", .Note = "only a note now"}));
  auto shown = phpPolicyShow(ctx_, {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Directives.at("memory_limit").Values, (std::vector<std::string>{"128M", "256M"}));
  EXPECT_EQ(shown->Directives.at("memory_limit").Max, "1G");
  EXPECT_EQ(shown->Directives.at("upload_max_filesize").Max, "");
  const std::string text = shown->Text();
  // With no Values, Prefixes or Max the bound reads "any value", and the note sits on the next
  // line under the BOUND column.
  EXPECT_NE(text.find("Memory_Limit                     pool     any value\n"
                      "                                          capital M\n"),
            std::string::npos)
      << text;
  // The entry also has Max "1G", but the closed set of values is what gets printed.
  EXPECT_NE(text.find("memory_limit                     request  128M | 256M\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("PHP POLICY (/etc/kelvra/php-policy.yaml)\n\nDIRECTIVE                        SCOPE    BOUND\n"));
  EXPECT_TRUE(text.ends_with("\n\nA site that overrides nothing shares its account's interpreter. The first\n"
                             "override or extension gives it one of its own, because pool-scope settings\n"
                             "are read when an interpreter starts and cannot differ inside one."));

  const std::string before = file();
  // Unsetting an unknown directive succeeds, logs the fact and leaves the file identical.
  ASSERT_TRUE(phpPolicyUnset(ctx_, {"nothing_here"}));
  EXPECT_EQ(logs_.back(), "nothing_here is not in the customer set");
  EXPECT_EQ(file(), before);
  // The blanks are trimmed but the case is kept, so only the capitalised entry goes and
  // memory_limit stays.
  ASSERT_TRUE(phpPolicyUnset(ctx_, {" Memory_Limit "}));
  EXPECT_EQ(logs_.back(), "Memory_Limit is no longer a setting an account may change; every site that set it has "
                          "stopped applying it");
  EXPECT_FALSE(phpPolicyShow(ctx_, {})->Directives.contains("Memory_Limit"));
  EXPECT_TRUE(phpPolicyShow(ctx_, {})->Directives.contains("memory_limit"));
}

// Starts with no builds, then adds one halfway through with ships(), because the missing-extension
// refusal applies only when at least one extension is reported.
TEST_F(PHPPolicyOps, ExtensionsAllowedAndDenied) {
  // No build ships anything: any well-formed name is taken.
  ASSERT_TRUE(phpPolicyExtAllow(ctx_, {"  Swoole "}));
  EXPECT_EQ(logs_.back(), "accounts may now enable swoole where the build ships it");
  auto sorted = phpPolicyShow(ctx_, {})->Extensions;
  // "swoole" is appended and then sorted, so the list must come back in order.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_NE(std::find(sorted.begin(), sorted.end(), "swoole"), sorted.end());
  // Lowercased to the stored name, so it takes the early return rather than adding a duplicate.
  ASSERT_TRUE(phpPolicyExtAllow(ctx_, {"SWOOLE"}));
  EXPECT_EQ(logs_.back(), "accounts may already enable swoole");
  // One case for each rule of the pattern: a leading digit, 33 characters where 32 is the limit,
  // and a hyphen.
  for (std::string bad : {std::string("9lives"), std::string(33, 'a'), std::string("re-dis")}) {
    auto v = phpPolicyExtAllow(ctx_, {bad});
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(failureOrPlain(v.error()), "php_policy_invalid/ext: \"" + bad +
                                      "\" is not a module name: letters, digits and underscores, starting with a letter");
  }
  EXPECT_EQ(failureOrPlain(phpPolicyExtAllow(ctx_, {" "}).error()), "php_policy_invalid/ext: name the extension");

  ships({"imagick", "apcu"});
  // Now that a build reports extensions, a well-formed name that is not among them is refused. The
  // message lists the shipped ones in sorted order, not in the order they were created.
  auto missing = phpPolicyExtAllow(ctx_, {"xdebug"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureOrPlain(missing.error()),
            "php_extension_missing/ext: no PHP build on this node ships xdebug.so, so allowing it would offer a "
            "switch that cannot work. The builds here have: apcu, imagick. Extensions come from the build — see "
            "docs/build-infra.md");
  ASSERT_TRUE(phpPolicyExtAllow(ctx_, {"apcu"}));

  // Deny removes every spelling; the last one leaves an empty list.
  auto policy = state::LoadPHPPolicy();
  // Written straight through Save, because phpPolicyExtAllow lowercases names and could not store
  // "Redis".
  policy->Extensions = {"Redis", "redis"};
  ASSERT_TRUE(policy->Save());
  ASSERT_TRUE(phpPolicyExtDeny(ctx_, {"REDIS"}));
  EXPECT_EQ(logs_.back(), "redis is no longer loadable by an account; every pool that had it has restarted without it");
  auto v = phpPolicyShow(ctx_, {});
  EXPECT_EQ(v->Extensions, std::vector<std::string>{});
  EXPECT_NE(v->Text().find("\nextensions: \n"), std::string::npos);
  // An empty list must appear as [] in the JSON, not be left out or become null.
  EXPECT_NE(base::ToJSON(*v).find(R"("extensions":[])"), std::string::npos);
  const std::string before = file();
  // Nothing matches any more, so the list keeps its size and the file is not rewritten.
  ASSERT_TRUE(phpPolicyExtDeny(ctx_, {"redis"}));
  EXPECT_EQ(logs_.back(), "redis was not one accounts could enable");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(v->Forbidden.front(), "open_basedir");
  // Together with the first and last names, the count pins the forbidden list, so adding or
  // removing a directive means changing this test too.
  EXPECT_EQ(v->Forbidden.size(), 11u);
  EXPECT_EQ(v->Forbidden.back(), "sendmail_path") << "mail() reaches Postfix through the node's mail door only";
  EXPECT_EQ(v->Available, (std::vector<std::string>{"apcu", "imagick"}));
}

// Follows one site's overrides as the policy around them changes. shop.example gets the overrides,
// while quiet.example belongs to the same account and shows what a site without any looks like.
TEST_F(PHPPolicyOps, SiteOverridesWithinThePolicy) {
  auto none = phpOverrideList(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text(), "PHP OVERRIDES");
  // A domain named explicitly must exist; only the listing without a name may come back empty.
  EXPECT_EQ(phpOverrideList(ctx_, {"ghost.example"}).error().Message(), "domain \"ghost.example\" does not exist");

  testing::WriteFile(paths::At("/etc/kelvra/domains/shop.example.yaml"),
                     "name: shop.example\naccount: bob\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  testing::WriteFile(paths::At("/etc/kelvra/domains/quiet.example.yaml"),
                     "name: quiet.example\naccount: bob\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "memory_limit", .Max = "512M"}));
  // A pool-scope directive beside the request-scope one lets the listing show both endings, "at
  // interpreter startup" and "per request".
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "opcache.memory_consumption", .Scope = "pool", .Max = "256"}));
  // Drops the lines logged by the policy changes, so the whole list can be compared below.
  logs_.clear();

  // A refused value: the policy's own text, nothing stored.
  auto policy = state::LoadPHPPolicy();
  // The expected text is taken from the policy's own check, so this test holds when the wording
  // changes. 1G is over the 512M ceiling.
  const std::string capped = policy->Check("memory_limit", "1G").err.Message();
  auto refused = phpOverrideSet(ctx_, {"shop.example", "memory_limit", "1G"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureOrPlain(refused.error()), "php_override_refused/key: " + capped);
  EXPECT_FALSE(phpOverrideSet(ctx_, {"shop.example", "Memory_Limit", "256M"}));  // case counts
  // Neither refused call left anything in the domain record.
  EXPECT_TRUE(state::LoadDomain("shop.example")->PHPOverrides.empty());

  // A value equal to the ceiling is accepted, so the bound is inclusive.
  auto v = phpOverrideSet(ctx_, {"shop.example", "memory_limit", "512M"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(logs_, (std::vector<std::string>{"shop.example: memory_limit = 512M",
                                             "shop.example now runs in its own PHP pool (bob.shop.example) — an "
                                             "interpreter of its own, inside the same account limits"}));
  EXPECT_TRUE(v->Dedicated);
  ASSERT_TRUE(phpOverrideSet(ctx_, {"shop.example", "opcache.memory_consumption", "128"}));
  // Two lines from the first override and one from the second; the line about moving to its own
  // pool appears only on the first.
  EXPECT_EQ(logs_.size(), 3u);  // no second pool line
  auto list = phpOverrideList(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Text(),
            "PHP OVERRIDES\n"
            "\n"
            "quiet.example (account bob, PHP 84, pool bob — shared with the account)\n"
            "  (none — the build's own php.ini and the account pool defaults)\n"
            "\n"
            "shop.example (account bob, PHP 84, pool bob.shop.example — own interpreter)\n"
            "  memory_limit                     512M                     per request\n"
            "  opcache.memory_consumption       128                      at interpreter startup");

  // The administrator lowers the max: the override stays stored, is refused
  // in the view and left out of the text, and the site keeps its own pool.
  ASSERT_TRUE(phpPolicySet(ctx_, {.Directive = "memory_limit", .Max = "256M"}));
  auto after = phpOverrideList(ctx_, {"shop.example"});
  ASSERT_TRUE(after);
  // The stored 512M is now above the lowered 256M, so the view reports it as refused.
  EXPECT_EQ(after->Views[0].Refused.count("memory_limit"), 1u);
  EXPECT_TRUE(after->Views[0].Dedicated);
  EXPECT_EQ(after->Text().find("512M"), std::string::npos);
  EXPECT_EQ(state::LoadDomain("shop.example")->PHPOverrides.at("memory_limit"), "512M");

  logs_.clear();
  // Unsetting a directive the site never set succeeds and only logs.
  ASSERT_TRUE(phpOverrideUnset(ctx_, {"shop.example", "upload_max_filesize"}));
  EXPECT_EQ(logs_.back(), "shop.example does not set upload_max_filesize");
  ASSERT_TRUE(phpOverrideUnset(ctx_, {"shop.example", "memory_limit"}));
  // After the previous unset this is the last override left, so removing it sends the site back to
  // the shared account pool.
  ASSERT_TRUE(phpOverrideUnset(ctx_, {"shop.example", "opcache.memory_consumption"}));
  EXPECT_EQ(logs_.back(), "shop.example is back on the bob pool — it no longer needs an interpreter of its own");
  // With no overrides left, the key itself must vanish from the record rather than stay as an
  // empty map.
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/domains/shop.example.yaml")).find("php_overrides"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::php
