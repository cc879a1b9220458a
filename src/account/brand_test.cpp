// Brands: the record's rules, the SVG refusals, the owner-chain walk, the
// page renderer and the pages on disk, in a temporary root; the brand
// operations through the registry.
#include "account/brand.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/account.hpp"
#include "account/account_testing.hpp"
#include "account/pages.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/brand.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

state::Brand brand(std::string slug, std::string name) {
  return state::Brand{.Slug = std::move(slug), .ProductName = std::move(name)};
}

// An absent error becomes the empty string, so one expected column can hold both accepted records
// and exact refusal texts.
std::string errText(const base::Error& e) { return e ? e.Message() : ""; }

// Each row pairs a record with the exact message Validate gives; an empty text means it passes.
// The limits are tried on both sides: 32 and 33 characters for the slug, 60 and 61 for the name,
// 80 and 81 for the tagline. The row with 31 x and 15 é shows how length is measured: é takes two
// bytes in UTF-8, so the name is 31 + 30 = 61 bytes and refused, although it has just 46
// characters.
TEST(BrandRecord, ValidationRulesInOrder) {
  struct Case {
    state::Brand b;
    std::string want;
  } cases[] = {
      {brand("Acme", "Acme"), "brand name \"Acme\" is not valid (a-z, 0-9 and dashes, 1-32 characters)"},
      {brand("a/b", "Acme"), "brand name \"a/b\" is not valid (a-z, 0-9 and dashes, 1-32 characters)"},
      {brand(std::string(33, 'a'), "Acme"), "brand name \"" + std::string(33, 'a') + "\" is not valid (a-z, 0-9 and dashes, 1-32 characters)"},
      {brand(std::string(32, 'a'), "Acme"), ""},
      {brand("acme", "  "), "brand \"acme\" has no product name"},
      {brand("acme", std::string(60, 'x')), ""},
      {brand("acme", std::string(61, 'x')), "a product name is at most 60 characters"},
      {brand("acme", std::string(31, 'x') + [] { std::string e; for (int i = 0; i < 15; i++) e += "é"; return e; }()),
       "a product name is at most 60 characters"},
      {{.Slug = "acme", .ProductName = "A", .Tagline = std::string(80, 't')}, ""},
      {{.Slug = "acme", .ProductName = "A", .Tagline = std::string(81, 't')}, "a tagline is at most 80 characters"},
      {{.Slug = "acme", .ProductName = "A", .Accent = "#ABCDEF", .AccentDark = "#abcdef"}, ""},
      {{.Slug = "acme", .ProductName = "A", .Accent = "#abcdeg"}, "accent colour \"#abcdeg\" is not a #rrggbb hex value"},
      {{.Slug = "acme", .ProductName = "A", .Accent = "#abcdef", .AccentDark = "abcdef"},
       "accent colour \"abcdef\" is not a #rrggbb hex value"},
      {{.Slug = "acme", .ProductName = "A", .Accent = "#abc"}, "accent colour \"#abc\" is not a #rrggbb hex value"},
      {{.Slug = "acme", .ProductName = "A", .Language = "de"}, "language \"de\" is not nl or en"},
      {{.Slug = "acme", .ProductName = "A", .LogoData = "data:text/html,x"},
       "a logo image must be a data: URI — a node never fetches a logo over the network"},
      {{.Slug = "acme", .ProductName = "A", .SupportEmail = "<a@b>"},
       "support address \"<a@b>\" is not an e-mail address"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(c.b.Validate()), c.want) << c.b.Slug << " " << c.b.ProductName;
}

TEST(BrandRecord, InlineSVGVectors) {
  const std::string handler = "the logo markup contains an event handler, which a page served to visitors cannot carry";
  auto refused = [](const char* what) {
    return "the logo markup contains \"" + std::string(what) + "\", which a self-contained page cannot carry";
  };
  struct Case {
    std::string svg, want;
  } cases[] = {
      {"<svg viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\"/></svg>", ""},
      {"<SVG><text>we are online</text></SVG>", ""},
      {"<b>not svg</b>", "a logo in SVG form has to be SVG markup"},
      {"<svg><SCRIPT>x</SCRIPT></svg>", refused("<script")},
      {"<svg><use href=\"#a\"/></svg>", refused("<use")},
      {"<svg><a href=\"javascript:x\"/></svg>", refused("javascript:")},
      {"<svg><image href=\"https://x\"/></svg>", refused("<image")},
      {"<svg><foreignObject/></svg>", refused("<foreignobject")},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", refused("http://")},
      {"<svg onload=\"x()\"/>", handler},
      {"<svg/onload=x()>", handler},
      {"<svg\tonload=x()>", handler},
      {"<svg><text>on sale now, forever and ever</text><rect onclick=\"x()\"/></svg>", handler},
      {"<svg><a href=\"&#106;avascript:x\"/></svg>", refused("javascript:")},
      {"<svg><a href=\"&#x6A;avascript:x\"/></svg>", refused("javascript:")},
      {"<svg><a href=\"java&#9;script:x\"/></svg>", refused("javascript:")},
      {"<svg><a href=\"java\tscript:x\"/></svg>", refused("javascript:")},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(state::checkInlineSVG(c.svg)), c.want) << c.svg;
}

// BrandSlugFor takes the account's own brand if it has one, else follows Owner through the table,
// and gives "default" when the chain supplies nothing. user needs two hops: res1 has no brand
// either, and res2 supplies acme.
TEST(BrandRecord, OwnerChainWalk) {
  state::AccountsByName t;
  auto add = [&](std::string u, std::string owner, std::string brand) {
    state::Account a;
    a.Username = u;
    a.Owner = std::move(owner);
    a.Brand = std::move(brand);
    t.emplace(u, a);
  };
  add("user", "res1", "");
  add("res1", "res2", "");
  add("res2", "", "acme");
  // loopa and loopb own each other, so a walk that did not stop on a cycle would never return.
  add("loopa", "loopb", "");
  add("loopb", "loopa", "");
  add("orphan", "gone", "");
  // own belongs to res2, whose brand is acme, but its own value wins because the account itself is
  // looked at first.
  add("own", "res2", "mine");
  EXPECT_EQ(state::BrandSlugFor(&t["user"], t), "acme");
  EXPECT_EQ(state::BrandSlugFor(&t["loopa"], t), "default");
  EXPECT_EQ(state::BrandSlugFor(&t["orphan"], t), "default");
  EXPECT_EQ(state::BrandSlugFor(&t["own"], t), "mine");
  EXPECT_EQ(state::BrandSlugFor(nullptr, t), "default");
}

TEST(BrandRecord, FilesLoadListAndRemove) {
  kelvra::testing::ScopedRoot root;
  auto list = state::ListBrands();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], state::DefaultBrand());
  // zeta is saved before acme, so the order checked below cannot come from the order of saving:
  // the platform brand is first and the others follow by slug.
  ASSERT_TRUE(brand("zeta", "Zeta").Save());
  ASSERT_TRUE(brand("acme", "Acme").Save());
  // Written by hand and not through Save. It shows that a default.yaml replaces the built-in
  // platform brand in the list without adding a second entry, and that a key the record does not
  // know is no error.
  WriteFile(root.path() + "/etc/kelvra/brands/default.yaml", "slug: default\nproduct_name: Ours\nunknown: 1\n");
  list = state::ListBrands();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ProductName, "Ours");
  EXPECT_EQ((*list)[1].Slug, "acme");
  EXPECT_EQ((*list)[2].Slug, "zeta");
  auto bad = state::LoadBrand("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "brand \"../x\" does not exist");
  EXPECT_EQ(errText(state::RemoveBrand("default").error()), "the platform brand cannot be removed");
  EXPECT_TRUE(state::RemoveBrand("zeta"));
  EXPECT_EQ(errText(state::RemoveBrand("zeta").error()), "brand \"zeta\" does not exist");
}

// ---- the renderer --------------------------------------------------------------

TEST(Pages, ColoursAndMonograms) {
  // Each channel moves 35% of the way to 255 and the fraction is dropped. For 0x0e, 14 + 241 ×
  // 0.35 = 98.35 gives 98, or 0x62; for 0x91, 145 + 110 × 0.35 = 183.5 gives 183, or 0xb7. Input
  // that is not # and six hex digits comes back unchanged.
  EXPECT_EQ(lighten("#0e9174", 0.35), "#62b7a4");
  EXPECT_EQ(lighten("#000000", 0.35), "#595959");
  EXPECT_EQ(lighten("#ffffff", 0.35), "#ffffff");
  EXPECT_EQ(lighten("#35d6ab", 0.35), "#7be4c8");
  EXPECT_EQ(lighten("#abc", 0.35), "#abc");
  EXPECT_EQ(lighten("#zz0000", 0.35), "#zz0000");
  // Cuts out the character between the end of the text element's fill attribute and its closing
  // tag. The 9 is the length of the searched text, quote and bracket included, so the helper
  // depends on fill being the last attribute.
  auto letter = [](const std::string& name) {
    std::string m = monogram(name, "#0e9174");
    size_t a = m.find("#ffffff\">") + 9;
    return m.substr(a, m.find("</text>") - a);
  };
  // The mark is the first ASCII letter or digit, in upper case: the É of Érable is passed over and
  // R taken, and a name with neither falls back to a bullet.
  EXPECT_EQ(letter("42 hosting"), "4");
  EXPECT_EQ(letter("Érable bois"), "R");
  EXPECT_EQ(letter("...!"), "•");
  EXPECT_EQ(letter("acme"), "A");
  EXPECT_EQ(monogram("a", "#0e9174"),
            "<svg class=\"mark-svg\" viewBox=\"0 0 56 56\" role=\"img\" aria-hidden=\"true\"><rect width=\"56\" "
            "height=\"56\" rx=\"14\" fill=\"#0e9174\"></rect><text x=\"28\" y=\"37\" text-anchor=\"middle\" "
            "font-family=\"inherit\" font-size=\"26\" font-weight=\"600\" fill=\"#ffffff\">A</text></svg>");
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(Pages, EveryPageOfBothLanguages) {
  for (std::string lang : {"nl", "en"}) {
    for (std::string support : {"", "help+x@acme.test"}) {
      // Dutch is asked for with an empty Language, so these rounds also show that an unset
      // language leads to nl.
      state::Brand b{.Slug = "acme", .ProductName = "Acme", .Tagline = "Fast", .SupportEmail = support,
                     .Language = lang == "nl" ? "" : lang};
      auto pages = Render(&b);
      ASSERT_TRUE(pages) << pages.error().Message();
      ASSERT_EQ(pages->size(), 5u);
      for (const std::string& f : Files()) {
        const std::string& p = pages->at(f);
        SCOPED_TRACE(lang + " " + f + " " + support);
        // rfind with position 0 can match only at the very start, so comparing with 0 is a prefix
        // test.
        EXPECT_EQ(p.rfind("<!doctype html>\n<html lang=\"" + lang + "\">", 0), 0u);
        EXPECT_NE(p.find("<p class=\"alt\" lang=\"" + std::string(lang == "en" ? "nl" : "en") + "\">"),
                  std::string::npos);
        EXPECT_EQ(count(p, "<title>"), 1);
        EXPECT_EQ(count(p, "<h1>"), 1);
        EXPECT_NE(p.find(" — Acme</title>"), std::string::npos);
        EXPECT_EQ(count(p, "name=\"robots\" content=\"noindex\""), f == "parking.html" ? 1 : 0);
        EXPECT_EQ(count(p, "<p class=\"contact\">"), support.empty() ? 0 : 1);
        if (!support.empty()) { EXPECT_NE(p.find("href=\"mailto:help+x@acme.test\""), std::string::npos) << p; }
        // The brand sets no accent, so the platform's #0e9174 is used. The dark value is then
        // derived from it, the same #62b7a4 that lighten gives for 0.35, and is not the platform's
        // own dark accent #35d6ab.
        EXPECT_NE(p.find("--accent:#0e9174"), std::string::npos);
        EXPECT_NE(p.find("--accent:#62b7a4"), std::string::npos);
        EXPECT_EQ(NoRemoteReferences(p), "");
      }
      EXPECT_NE(pages->at("404.html").find(lang == "en" ? "<h1>This page does not exist</h1>"
                                                          : "<h1>Deze pagina bestaat niet</h1>"),
                std::string::npos);
    }
  }
}

TEST(Pages, HostileValuesAreEscapedAndRemoteReferencesRefused) {
  state::Brand b{.Slug = "evil", .ProductName = "A<b>&\"c", .Tagline = "t&t <i>", .SupportEmail = "a\"b@x"};
  auto pages = Render(&b);
  ASSERT_TRUE(pages);
  const std::string& p = pages->at("50x.html");
  EXPECT_NE(p.find("<span class=\"name\">A&lt;b&gt;&amp;&#34;c</span><span>t&amp;t &lt;i&gt;</span>"),
            std::string::npos);
  EXPECT_NE(p.find("<title>Er ging iets mis — A&lt;b&gt;&amp;&#34;c</title>"), std::string::npos);
  // The address is escaped for two places: percent-encoded in the mailto link, where the quote
  // becomes %22, and as a character reference in the visible text.
  EXPECT_NE(p.find("href=\"mailto:a%22b@x\">a&#34;b@x</a>"), std::string::npos) << p;
  b.Tagline = "see https://acme.test";
  EXPECT_NE(Render(&b).error().Message().find("\"https://\""), std::string::npos);
  state::Brand styled{.Slug = "s", .ProductName = "S", .LogoSVG = "<svg><style>@import url(x)</style></svg>"};
  EXPECT_EQ(Render(&styled).error().Message(),
            "the rendered suspended.html for brand \"s\" contains \"@import\", and these pages carry no remote "
            "references");
  state::Brand img{.Slug = "img", .ProductName = "I", .LogoData = "data:image/png;base64,AA\"x"};
  EXPECT_EQ(Render(&img).error().Message(), "the logo data URI contains a character that cannot go in an attribute");
}

// Rendering with no brand must reproduce kPlaceholderDigest, the digest by which the built-in
// placeholder is recognised. A change to the built-in parking page breaks this test, and the
// constant then has to change with it.
TEST(Pages, TheFixedPlaceholderDigest) {
  auto pages = Render(nullptr);
  ASSERT_TRUE(pages);
  EXPECT_EQ(placeholderDigestOf(pages->at("parking.html")), kPlaceholderDigest);
}

// ---- the node side -----------------------------------------------------------

using testing::Collected;

// A failed stat leaves the struct zeroed, so a missing file reads as time 0 and not as an error.
long mtimeNs(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

// The passes share one root and one collector, so their order matters: write, repeat, drop a
// removed brand, then meet a record that cannot be rendered as given.
TEST(PagesOnDisk, WrittenOnceRemovedWhenGoneAndFallBack) {
  kelvra::testing::ScopedRoot root;
  const std::string pages = root.path() + "/var/lib/kelvra/pages";
  ASSERT_TRUE(brand("acme", "Acme").Save());
  Collected c;
  ASSERT_EQ(reconcilePages(c.ctx), nullptr);
  for (const char* dir : {"/brands/default/", "/brands/acme/"})
    for (const std::string& f : Files()) {
      struct stat st{};
      ASSERT_EQ(::stat((pages + dir + f).c_str(), &st), 0) << dir << f;
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  auto def = Render(nullptr);
  EXPECT_EQ(ReadFile(pages + "/default-index.html"), def->at("parking.html"));
  for (const char* f : {"suspended.html", "404.html", "50x.html"}) EXPECT_EQ(ReadFile(pages + "/" + f), def->at(f));
  // The sleep that follows lasts 10,000 microseconds, so a rewrite in the next pass would show as
  // a different time even within the same second.
  const long before = mtimeNs(pages + "/brands/acme/404.html");
  ::usleep(10000);
  ASSERT_EQ(reconcilePages(c.ctx), nullptr);
  EXPECT_EQ(mtimeNs(pages + "/brands/acme/404.html"), before) << "a second pass writes nothing";

  // A removed brand drops its directory; a plain file stays.
  WriteFile(pages + "/brands/README", "mine\n");
  ASSERT_TRUE(state::RemoveBrand("acme"));
  ASSERT_EQ(reconcilePages(c.ctx), nullptr);
  // Comparing the whole vector also proves that the two earlier passes logged nothing.
  EXPECT_EQ(c.logs, std::vector<std::string>{"removed the pages of brand acme, which no longer exists"});
  EXPECT_EQ(ReadFile(pages + "/brands/README"), "mine\n");
  EXPECT_EQ(ReadFile(pages + "/brands/acme/404.html"), "");

  // A hand-written bad brand is rendered from its name alone, with a warning.
  WriteFile(root.path() + "/etc/kelvra/brands/bad.yaml", "slug: bad\nproduct_name: Bad Co\ntagline: http://x\n");
  ASSERT_EQ(reconcilePages(c.ctx), nullptr);
  ASSERT_EQ(c.warns.size(), 1u);
  EXPECT_EQ(c.warns[0].rfind("[kelvra] warning: the brand \"bad\" could not be rendered as given (the rendered", 0), 0u);
  EXPECT_NE(c.warns[0].find("Fix it with: kelvctl brand set bad …\n"), std::string::npos);
  state::Brand fallback = brand("bad", "Bad Co");
  EXPECT_EQ(ReadFile(pages + "/brands/bad/parking.html"), Render(&fallback)->at("parking.html"));
}

TEST(PagesOnDisk, PagesForAndPlaceholders) {
  kelvra::testing::ScopedRoot root;
  ASSERT_TRUE(brand("acme", "Acme").Save());
  state::AccountsByName t;
  state::Account a;
  a.Username = "alice";
  a.Brand = "acme";
  t.emplace("alice", a);
  const std::string dir = root.path() + "/var/lib/kelvra/pages/brands/";
  EXPECT_EQ(pagesFor(a, t), std::make_pair(dir + "acme", std::string("suspended.html")));
  a.Suspend = state::SuspendRecord{.Reason = "payment"};
  EXPECT_EQ(pagesFor(a, t).second, "suspended-billing.html");
  a.Suspend = state::SuspendRecord{.Reason = "abuse"};
  EXPECT_EQ(pagesFor(a, t).second, "suspended.html");
  state::Brand acme = brand("acme", "Acme");
  auto placeholder = PlaceholderFor(&a, t);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(*placeholder, Render(&acme)->at("parking.html"));
  // A placeholder rendered for an existing brand counts as ours although it differs from the
  // built-in one; other HTML does not.
  EXPECT_TRUE(isOurPlaceholderContent(*placeholder));
  EXPECT_FALSE(isOurPlaceholderContent("<html>mine</html>"));
  // The brand's file is gone: the platform brand's directory and the
  // built-in placeholder, which the fixed digest still recognises.
  ASSERT_TRUE(state::RemoveBrand("acme"));
  EXPECT_EQ(pagesFor(a, t).first, dir + "default");
  // Naming the platform brand "Ours" tells two candidates apart: the fallback placeholder must
  // equal the built-in rendering, not one made from this file.
  WriteFile(root.path() + "/etc/kelvra/brands/default.yaml", "slug: default\nproduct_name: Ours\n");
  EXPECT_EQ(*PlaceholderFor(&a, t), Render(nullptr)->at("parking.html"));
  EXPECT_TRUE(isOurPlaceholderContent(*placeholder) == false);
  EXPECT_TRUE(isOurPlaceholderContent(Render(nullptr)->at("parking.html")));
}

// ---- logo arguments ------------------------------------------------------------

TEST(BrandOps, LogoArgumentsReadPathsOnlyForTheCommandLine) {
  kelvra::testing::TempDir dir;
  WriteFile(dir.path() + "/m.svg", "<svg/>");
  WriteFile(dir.path() + "/m.PNG", "\x89PNG");
  WriteFile(dir.path() + "/m.gif", "GIF");
  EXPECT_EQ(*readLogoArgument("<svg/>", false), "<svg/>");
  EXPECT_EQ(*readLogoArgument(dir.path() + "/m.svg", true), "<svg/>");
  // The file exists and was read just above for the command line. For another caller the same path
  // gets the text for an unreadable file, so the answer does not reveal that it is there.
  auto refused = readLogoArgument(dir.path() + "/m.svg", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), dir.path() + "/m.svg is neither SVG markup nor a readable file");
  EXPECT_EQ(*readLogoDataArgument(dir.path() + "/m.PNG", true), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(readLogoDataArgument(dir.path() + "/m.PNG", false).error().Message(),
            dir.path() + "/m.PNG is neither a data: URI nor a readable file");
  EXPECT_EQ(readLogoDataArgument(dir.path() + "/m.gif", true).error().Message(),
            dir.path() + "/m.gif is not a PNG, JPEG or WebP — an SVG mark goes in --logo-svg");
  EXPECT_EQ(readLogoDataArgument("https://x/y.png", true).error().Message(),
            "a node never fetches a logo over the network — pass the file, or a data: URI");
  EXPECT_EQ(*readLogoDataArgument("data:image/png;base64,AA", false), "data:image/png;base64,AA");
}

}  // namespace
}  // namespace kelvra::account

namespace kelvra::account {
namespace {

// The operations through the registry, as the command line (actor "cli")
// or the agent (actor "agent") would call them.
struct OpRun {
  // Starts as a failure, so a call whose operation is not registered returns this error and cannot
  // pass for a success.
  base::Result<base::Any> result{base::Fail(base::New("not run"))};
  std::vector<std::string> logs;
  // A Failure is flattened to code, slash, field, colon and message; another error gives its bare
  // message, and success the empty string.
  std::string code() const {
    auto* f = result ? nullptr : base::As<opreg::Failure>(result.error());
    return f ? f->Code + "/" + f->Field + ": " + f->Message : (result ? "" : result.error().Message());
  }
  const BrandView& view() const { return *result->Get<BrandView>(); }
};

// Other suites of this binary reset the registry, so the brand operations
// are registered again whenever they are missing, not once per process.
void ensureBrandOps() {
  if (!opreg::Lookup("brand.set")) registerBrands();
}

// The parameters travel in a base::Any that holds the record type P, so P has to be the type the
// named operation takes. An unknown name returns early with the initial failure.
template <class P>
OpRun call(const std::string& name, P params, std::string actor = "cli") {
  ensureBrandOps();
  OpRun r;
  const opreg::Op* op = opreg::Lookup(name);
  if (!op) return r;
  opreg::Ctx ctx;
  ctx.Actor = actor;
  // The callback refers to the local r, so it may be called only while Invoke runs.
  ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
  r.result = op->Invoke(ctx, base::Any::Of(std::move(params)));
  return r;
}

class BrandOperations : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the brand mutations need root";
    kelvra::testing::FillReconcileSteps();
    state::NodeState n;
    n.Hostname = "node.test";
    ASSERT_TRUE(n.Save());
    // res is on acme itself, cust gets it through its owner res, and solo has neither, which
    // leaves it on default. The counts below follow from this: two on acme, one on default.
    for (auto [u, owner, b] : {std::tuple{"res", "", "acme"}, {"cust", "res", ""}, {"solo", "", ""}}) {
      state::Account a;
      a.Username = u;
      a.Type = "user";
      a.State = "active";
      a.Owner = owner;
      a.Brand = b;
      ASSERT_TRUE(a.Save());
    }
  }
  bool exists(const std::string& p) { return ::access((root.path() + p).c_str(), F_OK) == 0; }
};

// The steps build on each other in one root. Moving or dropping one changes what later steps see,
// such as the accent #111111 in the last table.
TEST_F(BrandOperations, TheEdgeList) {
  // The platform brand as built in: nothing written, one account counted.
  OpRun r = call("brand.set", BrandSetParams{.Brand = "default"});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_FALSE(exists("/etc/kelvra/brands/default.yaml"));
  EXPECT_EQ(r.view().Text(),
            "brand         default\nname          Kelvra\ntagline       -\naccent        #0e9174 (dark #35d6ab)\n"
            "support       -\nlanguage      nl\nlogo          -\naccounts      1\npages         " +
                root.path() + "/var/lib/kelvra/pages/brands/default\n              suspended.html\n"
                "              suspended-billing.html\n              parking.html\n              404.html\n"
                "              50x.html");
  r = call("brand.set", BrandSetParams{.Brand = "default", .Accent = "#111111"});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_EQ(r.logs, std::vector<std::string>{"brand default set to \"Kelvra\""});
  // Only the light accent was given. The platform brand already has a dark accent, so that is kept
  // and not derived from #111111.
  EXPECT_EQ(state::LoadBrand("default")->AccentDark, "#35d6ab");

  r = call("brand.set", BrandSetParams{.Brand = "newb", .Accent = "#111111"});
  EXPECT_EQ(r.code(), "invalid_parameter/brand: brand \"newb\" has no product name");
  EXPECT_FALSE(exists("/etc/kelvra/brands/newb.yaml"));

  // Both logos given: the image is kept; clear_logo goes back to the monogram.
  r = call("brand.set", BrandSetParams{.Brand = "acme", .Name = "Acme", .LogoSVG = "<svg/>",
                                              .LogoData = "data:image/png;base64,AA=="});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_EQ(r.view().Logo, "image");
  // LogoBytes is the length of the stored URI, not of the image: 22 characters up to and including
  // the comma, plus the 4 of AA==, make 26.
  EXPECT_EQ(r.view().LogoBytes, 26);
  EXPECT_EQ(r.view().Accounts, 2);
  r = call("brand.set", BrandSetParams{.Brand = "acme", .ClearLogo = true});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.view().Logo, "");
  EXPECT_EQ(r.view().LogoBytes, 0);

  // A path is read for the command line only.
  WriteFile(root.path() + "/logo.svg", "<svg/>");
  r = call("brand.set", BrandSetParams{.Brand = "acme", .LogoSVG = root.path() + "/logo.svg"}, "agent");
  EXPECT_EQ(r.code(), "invalid_parameter/logo_svg: " + root.path() + "/logo.svg is neither SVG markup nor a readable file");
  r = call("brand.set", BrandSetParams{.Brand = "acme", .LogoSVG = root.path() + "/logo.svg"});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_EQ(state::LoadBrand("acme")->LogoSVG, "<svg/>");

  // In force for two accounts, one through its reseller.
  r = call("brand.remove", BrandNameParams{"acme"});
  EXPECT_EQ(r.code(),
            "brand_in_use/brand: 2 account(s) are on brand \"acme\" — move them off it first (kelvctl account brand "
            "<account> --brand <other>)");
  // The expected text has no code and field in front, so this error is not an opreg::Failure.
  r = call("brand.remove", BrandNameParams{"nope"});
  EXPECT_EQ(r.code(), "brand \"nope\" does not exist");

  // Moving an account onto its own brand writes nothing.
  const std::string before = ReadFile(root.path() + "/etc/kelvra/accounts/res.yaml");
  r = call("account.brand", BrandAssignParams{"res", "acme"});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_EQ(ReadFile(root.path() + "/etc/kelvra/accounts/res.yaml"), before);
  // Clearing the brand of res moves cust as well, since cust inherits from it. That takes acme's
  // count from two to zero, which the removal below depends on.
  r = call("account.brand", BrandAssignParams{"res", ""});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_EQ(r.logs.back(), "account res inherits its brand again (now default)");
  r = call("brand.remove", BrandNameParams{"acme"});
  ASSERT_TRUE(r.result) << r.code();
  EXPECT_FALSE(r.view().Pages.has_value());
  EXPECT_FALSE(exists("/etc/kelvra/brands/acme.yaml"));

  auto list = call("brand.list", BrandListParams{});
  ASSERT_TRUE(list.result);
  EXPECT_EQ(list.result->Get<BrandList>()->Text(),
            "BRAND            NAME                     ACCENT    LANG     ACCOUNTS\n"
            "default          Kelvra                   #111111   nl       3");
}

}  // namespace
}  // namespace kelvra::account
