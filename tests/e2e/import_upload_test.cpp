// Migration backups streamed to the agent's upload route: stored sealed,
// listed, and refused before they would fill the disk.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace kelvra::e2e {
namespace {

constexpr const char* kUploads = "/var/lib/kelvra/migrations/uploads";

class ImportUploadE2E : public AgentTest {};

TEST_F(ImportUploadE2E, AStreamedBackupIsStagedSealedAndListed) {
  const std::string file = tmp.path() + "/site.tar.gz";
  ASSERT_EQ(Sh("head -c 20971520 /dev/urandom > " + file).status, 0);
  const std::string sum = Sh("sha256sum " + file + " | cut -d' ' -f1").out;
  ASSERT_EQ(sum.size(), 65u);

  Ran r = Curl("admin", "POST", "/v1/import/uploads?name=site.tar.gz",
               {"--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"});
  ASSERT_NE(r.out.find("\n200"), std::string::npos) << r.out << r.err;
  const std::string body = r.out.substr(0, r.out.rfind('\n'));
  const std::string id = JSONString(body, "id");
  ASSERT_EQ(id.rfind("u-", 0), 0u) << body;
  EXPECT_NE(body.find("\"name\": \"site.tar.gz\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"size\": 20971520"), std::string::npos) << body;
  EXPECT_NE(body.find("\"sha256\": \"" + sum.substr(0, 64) + "\""), std::string::npos) << body;
  EXPECT_TRUE(agent.WaitFor("staged migration backup " + id + " (site.tar.gz, 20971520 bytes)")) << Slurp(agent.log);

  // Sealed on disk: 21 chunks of the full MiB, an empty final one.
  const std::string blob = std::string(kUploads) + "/" + id + "/blob";
  struct stat st{};
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 24 + 20 * (4 + 1048576 + 16) + 20);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Sh("cmp -s -i 0:28 -n 1048576 " + file + " " + blob).status, 0) << "the blob holds the plain bytes";

  Ran listed = Curl("admin", "GET", "/v1/import/uploads");
  EXPECT_NE(listed.out.find("\"id\": \"" + id + "\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"encrypted\": true"), std::string::npos) << listed.out;
  Ran text = RunProgram(Testbed(), {"kelvctl", "import", "uploads"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("20.0 MiB"), std::string::npos) << text.out;

  // A caller without a certificate, or with one whose role is not the
  // administrator's, does not reach the route, and nothing more is staged.
  Ran anon = Curl("", "POST", "/v1/import/uploads?name=x.tar", {"--data-binary", "x"});
  EXPECT_EQ(anon.out.find("\n200"), std::string::npos) << anon.out;
  for (const char* who : {"metrics", "other"}) {
    Ran r = Curl(who, "POST", "/v1/import/uploads?name=x.tar", {"--data-binary", "x"});
    EXPECT_NE(r.out.find("\n403"), std::string::npos) << who << ": " << r.out;
    Ran l = Curl(who, "GET", "/v1/import/uploads");
    EXPECT_NE(l.out.find("\n403"), std::string::npos) << who << ": " << l.out;
  }
  EXPECT_EQ(Sh(std::string("ls ") + kUploads).out, id + "\n");
}

TEST_F(ImportUploadE2E, AnUploadThatWouldFillTheDiskIsRefusedAndLeavesNothing) {
  std::filesystem::create_directories(kUploads);
  ASSERT_EQ(::mount("tmpfs", kUploads, "tmpfs", 0, "size=16m,mode=0700"), 0);
  const std::string file = tmp.path() + "/big.tar";
  // Any size is refused here (the uploads' filesystem has far less than the
  // 1 GiB kept free); the body stays below what the agent drains after a
  // refusal, so the client is never cut off while it still sends.
  ASSERT_EQ(Sh("head -c 131072 /dev/urandom > " + file).status, 0);
  Ran r = Curl("admin", "POST", "/v1/import/uploads?name=big.tar", {"--data-binary", "@" + file});
  EXPECT_NE(r.out.find("\n507"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("\"code\": \"no_space\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"field\": \"upload\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" free under /var/lib/kelvra/migrations/uploads; the upload would leave less than 1.0 GiB, so "
                       "it was not staged"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(kUploads));
  ::umount2(kUploads, MNT_DETACH);
}

}  // namespace
}  // namespace kelvra::e2e
