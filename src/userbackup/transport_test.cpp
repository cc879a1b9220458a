// The rclone remote of each destination type. s3, Dropbox and Google Drive
// have no server here (and no network), so their lists are compared exactly;
// the sftp and ftp environments drive real transfers in worker_proc_test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

using Env = std::vector<std::string>;

// An obscurer that records what it was asked.
struct recordingObscure {
  std::vector<std::string> asked;
  // The returned function captures this, so the recorder must outlive it and stay where it is.
  ObscureFn fn() {
    return [this](std::string_view s) -> base::Result<std::string> {
      asked.emplace_back(s);
      // The OBS(...) wrapper makes it visible in the expected list which values went through the
      // obscurer and which were passed on as they were.
      return "OBS(" + std::string(s) + ")";
    };
  }
};

TEST(RcloneEnv, EachTypeAsATable) {
  // rclone reads a remote's settings from variables named RCLONE_CONFIG_, the remote's name and
  // the key, which is why the expected roots begin with "kelvradest:".
  const std::string p = "RCLONE_CONFIG_KELVRADEST_";
  struct Case {
    const char* what;
    UserDest dest;
    Env env;
    std::string root;
    std::vector<std::string> obscured;
  };
  // Empty fields yield no variable, and neither does port 0. Trailing slashes are dropped: bucket
  // "b/" with path "/x/y/" gives "b/x/y", while the ftp path "/bk/" keeps its leading slash and
  // becomes "/bk". The line breaks of a private key turn into a backslash and an n, so KEY_PEM
  // stays on one line.
  const std::vector<Case> cases = {
      {"s3 without a region",
       UserDest{.Type = "s3", .Endpoint = "https://s3.example", .Bucket = "b", .AccessKey = "AK", .SecretKey = "SK"},
       {p + "ACCESS_KEY_ID=AK", p + "ENDPOINT=https://s3.example", p + "FORCE_PATH_STYLE=true", p + "PROVIDER=Other",
        p + "REGION=other-v2-signature", p + "SECRET_ACCESS_KEY=SK", p + "TYPE=s3"},
       "kelvradest:b",
       {}},
      {"s3 with a region and a path",
       UserDest{.Type = "s3", .Path = "/x/y/", .Endpoint = "e", .Region = "eu-1", .Bucket = "b/", .AccessKey = "AK",
                .SecretKey = "SK"},
       {p + "ACCESS_KEY_ID=AK", p + "ENDPOINT=e", p + "FORCE_PATH_STYLE=true", p + "PROVIDER=Other", p + "REGION=eu-1",
        p + "SECRET_ACCESS_KEY=SK", p + "TYPE=s3"},
       "kelvradest:b/x/y",
       {}},
      {"ftp with port 0, no TLS, no password", UserDest{.Type = "ftp", .Host = "h", .User = "u"},
       {p + "HOST=h", p + "TYPE=ftp", p + "USER=u"}, "kelvradest:", {}},
      {"ftp with everything",
       UserDest{.Type = "ftp", .Host = "h", .Port = 2121, .User = "u", .Path = "/bk/", .TLS = true, .Password = "pw"},
       {p + "EXPLICIT_TLS=true", p + "HOST=h", p + "PASS=OBS(pw)", p + "PORT=2121", p + "TYPE=ftp", p + "USER=u"},
       "kelvradest:/bk",
       {"pw"}},
      {"sftp with a key and a password: the key alone",
       UserDest{.Type = "sftp", .Host = "h", .User = "u", .Path = "/srv/bk/", .Password = "pw",
                .PrivateKey = "-----BEGIN-----\nAAA\n-----END-----\n"},
       {p + "HOST=h", p + "KEY_PEM=-----BEGIN-----\\nAAA\\n-----END-----\\n", p + "MD5SUM_COMMAND=none",
        p + "SHA1SUM_COMMAND=none", p + "TYPE=sftp", p + "USER=u"},
       "kelvradest:/srv/bk",
       {}},
      {"sftp with a password and a port",
       UserDest{.Type = "sftp", .Host = "h", .Port = 22, .User = "u", .Password = "pw"},
       {p + "HOST=h", p + "MD5SUM_COMMAND=none", p + "PASS=OBS(pw)", p + "PORT=22", p + "SHA1SUM_COMMAND=none",
        p + "TYPE=sftp", p + "USER=u"},
       "kelvradest:",
       {"pw"}},
      {"gdrive without folder, client id or secret", UserDest{.Type = "gdrive", .RefreshToken = "rt"},
       {p + "SCOPE=drive.file",
        p + R"(TOKEN={"access_token":"","expiry":"2000-01-01T00:00:00Z","refresh_token":"rt","token_type":"bearer"})",
        p + "TYPE=drive"},
       "kelvradest:",
       {}},
      {"gdrive with all",
       UserDest{.Type = "gdrive", .Path = "bk/", .FolderID = "F1", .ClientID = "CI", .RefreshToken = "rt",
                .ClientSecret = "CS"},
       {p + "CLIENT_ID=CI", p + "CLIENT_SECRET=CS", p + "ROOT_FOLDER_ID=F1", p + "SCOPE=drive.file",
        p + R"(TOKEN={"access_token":"","expiry":"2000-01-01T00:00:00Z","refresh_token":"rt","token_type":"bearer"})",
        p + "TYPE=drive"},
       "kelvradest:bk",
       {}},
      {"dropbox without a refresh token", UserDest{.Type = "dropbox", .ClientID = "CI"},
       {p + "CLIENT_ID=CI", p + "TYPE=dropbox"}, "kelvradest:", {}},
  };
  for (const Case& c : cases) {
    recordingObscure obs;
    auto r = rcloneEnv(obs.fn(), c.dest);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    // Two fixed settings come before the remote's own. With /dev/null as its configuration file,
    // rclone takes no remotes from a file on the node.
    Env want = {"RCLONE_CONFIG=/dev/null", "RCLONE_USE_JSON_LOG=false"};
    want.insert(want.end(), c.env.begin(), c.env.end());
    // Compares order as well as content, so the entries in the table must stay sorted by name.
    EXPECT_EQ(r->env, want) << c.what;
    EXPECT_EQ(r->root, c.root) << c.what;
    // Also proves the negative: with both a key and a password, the sftp password is never handed
    // to the obscurer.
    EXPECT_EQ(obs.asked, c.obscured) << c.what;
  }
}

// "local" is refused here like an unknown type, because it needs no remote; attachTransport
// handles it without an error.
TEST(RcloneEnv, NoTransportAndObscureFailures) {
  recordingObscure obs;
  for (const char* type : {"local", "webdav", ""}) {
    auto r = rcloneEnv(obs.fn(), UserDest{.Type = type});
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(testing::codeOf(r.error()), "invalid_parameter/type");
    EXPECT_EQ(r.error().Message(), base::Sprintf("destination type %q has no transport", type));
  }
  // The obscurer's error must come back with its message unchanged. The password is needed to
  // reach it, since a destination without one never calls it.
  ObscureFn broken = [](std::string_view) -> base::Result<std::string> { return base::Fail(base::New("boom")); };
  auto r = rcloneEnv(broken, UserDest{.Type = "ftp", .Host = "h", .Password = "pw"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
}

// The access token is empty and its expiry lies in the past, so only the refresh token is of use.
// The quote in a"b must come out escaped for the JSON to stay valid.
TEST(OAuthToken, CompactSortedAndEmptyForNoToken) {
  EXPECT_EQ(oauthToken(""), "");
  EXPECT_EQ(oauthToken("a\"b"),
            R"({"access_token":"","expiry":"2000-01-01T00:00:00Z","refresh_token":"a\"b","token_type":"bearer"})");
}

TEST(AttachTransport, LocalStaysEmptyAndRemoteNeedsRclone) {
  const char* saved = ::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer getenv returned. A null pointer
  // becomes an empty string.
  const std::string keep = saved ? saved : "";
  ::setenv("PATH", "/nonexistent", 1);
  // The same object goes through all three calls: local leaves it empty, the failed call leaves
  // RcloneBin empty, and the last one fills it.
  workerControl c;
  EXPECT_TRUE(attachTransport(c, localDest()));
  EXPECT_EQ(c.RcloneBin, "");
  EXPECT_EQ(c.Remote, "");
  EXPECT_TRUE(c.RcloneEnv.empty());
  // The result is kept and checked only after PATH is restored, because a failing ASSERT returns
  // at once and would leave the broken PATH to later tests.
  auto r = attachTransport(c, UserDest{.Name = "x", .Type = "dropbox"});
  ::setenv("PATH", keep.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::codeOf(r.error()), "not_configured/dest");
  EXPECT_EQ(r.error().Message(), "rclone is not installed on this node");
  EXPECT_EQ(c.RcloneBin, "");

  // With rclone on the path: its full path, the remote and the list.
  ASSERT_TRUE(attachTransport(c, UserDest{.Name = "x", .Type = "dropbox", .Path = "/bk/", .ClientID = "CI"}));
  // From here on the test needs rclone installed on the machine that runs it.
  EXPECT_TRUE(c.RcloneBin.ends_with("/rclone")) << c.RcloneBin;
  EXPECT_EQ(c.Remote, "kelvradest:/bk");
  // The two fixed settings plus CLIENT_ID and TYPE.
  EXPECT_EQ(c.RcloneEnv.size(), 4u);
}

}  // namespace
}  // namespace kelvra::userbackup
