/*
 * Checks rendering end to end with a two-template built-in tree and a temporary override
 * directory. The fixture installs both before each test body, and the tests then add, remove or
 * block override copies to see which source is used. The parse cache is shared by the whole
 * process, so the tests also reuse one template name with different texts. Error messages are
 * compared in full, which pins their wording and positions.
 */
#include "sys/render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "sys/render_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::sys {
namespace {

struct Site {
  std::string Domain;
};
KV_RECORD(Site, KV_FIELD(Domain, ""));

const BuiltinFile kFixture[] = {
    {"web/site.conf.tmpl", "server {{.Domain}};\n"},
    {"web/broken.tmpl", "{{if .Domain}}"},
};

class Render : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ScopedBuiltinTemplates builtin{kFixture};
  // Only the path is set; the directory does not exist until a test writes a copy, so renders
  // start from kFixture.
  void SetUp() override { SetTemplatesDir(dir.path() + "/custom"); }
  std::string copy(const std::string& name) { return dir.path() + "/custom/" + name; }
};

TEST_F(Render, OverrideCopyWinsAtTheNextRenderAndFallsBackWhenRemoved) {
  Site s{"example.org"};
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", s).value(), "server example.org;\n");
  testing::WriteFile(copy("web/site.conf.tmpl"), "custom {{.Domain}}\n");
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", s).value(), "custom example.org\n");
  std::filesystem::remove(copy("web/site.conf.tmpl"));
  // The cache still holds the parse of the custom text here; a cache keyed by name alone would
  // fail this line.
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", s).value(), "server example.org;\n");
}

TEST_F(Render, UnreadableCopyFallsBackSilently) {
  // A directory in the copy's place cannot be read as a file.
  std::filesystem::create_directories(copy("web/site.conf.tmpl"));
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", Site{"a.b"}).value(), "server a.b;\n");
}

TEST_F(Render, TemplateOnlyInOverrideOrNowhere) {
  testing::WriteFile(copy("extra/only.tmpl"), "{{.Domain}}");
  EXPECT_EQ(RenderTemplate("extra/only.tmpl", Site{"x"}).value(), "x");
  EXPECT_EQ(RenderTemplate("extra/none.tmpl", Site{"x"}).error().Message(),
            "template extra/none.tmpl: open templates/extra/none.tmpl: file does not exist");
}

TEST_F(Render, MissingKeyPrintsNoValueMissingFieldFails) {
  std::map<std::string, std::string> data = {{"Other", "1"}};
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", data).value(), "server <no value>;\n");
  testing::WriteFile(copy("web/site.conf.tmpl"), "{{.Domain}} {{.Port}}");
  // The 14 is the zero-based offset of ".Port": 11 characters for "{{.Domain}}", one space and two
  // braces come before it.
  EXPECT_EQ(RenderTemplate("web/site.conf.tmpl", Site{"x"}).error().Message(),
            "template web/site.conf.tmpl: template: web/site.conf.tmpl:1:14: executing \"web/site.conf.tmpl\" "
            "at <.Port>: can't evaluate field Port in type Site");
  EXPECT_EQ(RenderTemplate("web/broken.tmpl", Site{"x"}).error().Message(),
            "template web/broken.tmpl: template: web/broken.tmpl:1: unexpected EOF");
}

TEST_F(Render, RenderToFileWritesOnlyChangesAndNothingOnError) {
  std::string out = dir.path() + "/etc/site.conf";
  auto r = RenderToFile("web/site.conf.tmpl", out, Site{"a.org"}, 0640);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(testing::ReadFile(out), "server a.org;\n");
  // Same text and mode as before, so the file must be reported as unchanged.
  r = RenderToFile("web/site.conf.tmpl", out, Site{"a.org"}, 0640);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.err);

  std::string other = dir.path() + "/etc/broken.conf";
  r = RenderToFile("web/broken.tmpl", other, Site{"a.org"}, 0640);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace kelvra::sys
