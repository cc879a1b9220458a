// Key records: the key line check against ssh-keygen's own keys and
// fingerprints, every refusal, the restriction checks, the line a record
// prints, and the one-file-per-key store.
#include "ssh/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "ssh/keyline.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ssh {
namespace {

using Strings = std::vector<std::string>;

// Keys made by ssh-keygen once for the suite: name → public key line.
class Keys : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. ssh-keygen serves as the independent source of
  // truth: lines_ keeps each public key line and oracle_ the fingerprint and size the tool reports
  // for it.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    struct Spec {
      const char* name;
      Strings args;
    } specs[] = {
        {"ed25519", {"-t", "ed25519", "-C", "alice@laptop"}},
        {"ed25519-plain", {"-t", "ed25519", "-C", ""}},
        {"rsa1024", {"-t", "rsa", "-b", "1024", "-C", "old key"}},
        {"rsa2047", {"-t", "rsa", "-b", "2047", "-C", "odd"}},
        {"rsa2048", {"-t", "rsa", "-b", "2048", "-C", "bob at work"}},
        {"rsa4096", {"-t", "rsa", "-b", "4096", "-C", "big"}},
        {"ecdsa", {"-t", "ecdsa", "-C", "curvy"}},
    };
    for (const Spec& s : specs) {
      std::string path = dir_->path() + "/" + s.name;
      // The empty -N sets no passphrase and -q silences the tool, so it has nothing to ask for and
      // the suite can run unattended.
      Strings args = {"-q", "-N", "", "-f", path};
      args.insert(args.end(), s.args.begin(), s.args.end());
      // The first failure stops the setup with both maps incomplete. A non-empty skip_ then makes
      // SetUp skip every test of the suite, so none reads the missing entries.
      if (base::Error err = sys::RunQ("ssh-keygen", args)) {
        skip_ = err.Message();
        return;
      }
      (*lines_)[s.name] = std::string(textfmt::TrimSpace(testing::ReadFile(path + ".pub")));
      // "<bits> SHA256:... <comment> (<TYPE>)"
      auto fields = textfmt::fields(sys::Output("ssh-keygen", {"-lf", path + ".pub"}).text);
      (*oracle_)[s.name] = {fields[1], std::stoll(fields[0])};
    }
  }
  // The tests work from the two maps and not from the key files, so the directory is needed only
  // until setup has read them.
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "ssh-keygen: " << skip_;
  }
  // The name must be one from specs: the map's index operator would add an empty line for an
  // unknown one, and blob would then look for a second word that is not there.
  static const std::string& line(const std::string& name) { return (*lines_)[name]; }
  // The line's base64 word.
  static std::string blob(const std::string& name) { return textfmt::fields(line(name))[1]; }

  // Everything the tests share is static because the suite setup is a static function, while gtest
  // builds a new fixture object for each test.
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string skip_;
  static inline auto* lines_ = new std::map<std::string, std::string>;
  static inline auto* oracle_ = new std::map<std::string, std::pair<std::string, int64_t>>;
};

// Covers the keys this node accepts, with and without a comment, at the minimum RSA size and above
// it.
TEST_F(Keys, FingerprintAndBitsAsSSHKeygenSaysThem) {
  for (const char* name : {"ed25519", "ed25519-plain", "rsa2048", "rsa4096"}) {
    // The blanks and the line end around the key must be trimmed before the one-line check, or
    // this paste would be refused as two lines.
    auto key = ParseSSHPublicKey("  " + line(name) + " \n");
    ASSERT_TRUE(key) << name << ": " << key.error().Message();
    EXPECT_EQ(key->Fingerprint, (*oracle_)[name].first) << name;
    EXPECT_EQ(key->Bits, (*oracle_)[name].second) << name;
    // Blob is encoded again from the decoded bytes, so equality shows that the round trip gives
    // back the tool's own base64.
    EXPECT_EQ(key->Blob, blob(name)) << name;
    // Without restrictions the printed line equals the original. For ed25519-plain this also shows
    // that an empty comment leaves no blank at the end.
    EXPECT_EQ(key->AuthorizedKeysLine(), line(name)) << name;
    // These four fields do not come from the pasted line, so the parser has to leave them empty.
    EXPECT_TRUE(key->Label.empty() && key->From.empty() && key->Command.empty() && key->AddedAt.empty());
  }
  auto rsa = ParseSSHPublicKey(line("rsa2048"));
  EXPECT_EQ(rsa->Type, "ssh-rsa");
  // The comment is everything after the key material, inner blanks included, and not just the
  // third word.
  EXPECT_EQ(rsa->Comment, "bob at work");
  auto plain = ParseSSHPublicKey(line("ed25519-plain"));
  EXPECT_EQ(plain->Type, "ssh-ed25519");
  EXPECT_EQ(plain->Comment, "");
  EXPECT_EQ(plain->Bits, 256);
  // The refused sizes still read their true size.
  for (const char* name : {"rsa1024", "rsa2047", "ecdsa"}) {
    // ParseSSHPublicKey would refuse these three, so the lower parser is called directly.
    auto l = parseKeyLine(line(name));
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(sshFingerprint(l->Blob), (*oracle_)[name].first) << name;
    // RSABits stays 0 for the ECDSA key, so only the RSA sizes are compared. The 2047-bit modulus
    // needs no leading zero byte and counts as 255 * 8 + 7.
    if (l->Type == "ssh-rsa") {
      EXPECT_EQ(l->RSABits, (*oracle_)[name].second) << name;
    }
  }
}

// The cases roughly follow the order of the checks in ParseSSHPublicKey, from empty text to the
// RSA size. Where a line breaks several rules, the expected message also fixes which check comes
// first.
TEST_F(Keys, EveryRefusal) {
  const std::string ed = blob("ed25519");
  const std::string mustStart =
      "the public key must start with its type (ssh-ed25519 or ssh-rsa); options belong in --from and --command, not "
      "in the key";
  // Two cases rest on arithmetic or encoding. The first 40 base64 characters decode to 30 bytes:
  // 15 for the type, 4 for the next length and only 11 of the 32 key bytes, so the field is cut
  // short. In the "caf" case the two UTF-8 bytes pass and only the 0x01 after them is reported.
  struct Case {
    std::string line, message;
  } cases[] = {
      {"", "no public key given"},
      {"   \t ", "no public key given"},
      {line("ed25519") + "\n" + line("rsa2048"), "a public key is one line; got 2"},
      {line("ed25519") + "\r" + line("rsa2048"), "a public key is one line; got 1"},
      {"ssh-ed25519\t" + ed, "the public key contains a control character (U+0009)"},
      {"ssh-ed25519 " + ed + " x\x7fy", "the public key contains a control character (U+007F)"},
      {"ssh-ed25519 " + ed + " caf\xc3\xa9\x01", "the public key contains a control character (U+0001)"},
      {"from=\"10.0.0.1\" " + line("ed25519"), mustStart},
      {"no-pty,no-agent-forwarding " + line("ed25519"), mustStart},
      {"\"quoted\" " + line("ed25519"), mustStart},
      {"no-pty " + line("ed25519"), "unsupported key type \"no-pty\": this node accepts ssh-ed25519 and ssh-rsa"},
      {line("ecdsa"), "unsupported key type \"ecdsa-sha2-nistp256\": this node accepts ssh-ed25519 and ssh-rsa"},
      {"ssh-ed25519 not*base64 x", "this is not a valid ssh-ed25519 public key: the key material is not base64"},
      {"ssh-ed25519", "this is not a valid ssh-ed25519 public key: no key material after the key type"},
      {"ssh-ed25519 " + ed.substr(0, 40),
       "this is not a valid ssh-ed25519 public key: the key material is cut short or malformed"},
      {"ssh-rsa AAAAB3NzaC1yc2E=", "this is not a valid ssh-rsa public key: the key material is cut short or malformed"},
      {"ssh-ed25519 " + line("ed25519"),
       "the public key must be a single unrestricted key line; use --from and --command for restrictions"},
      {"ssh-rsa " + ed + " alice", "the key material is a ssh-ed25519 key but the line claims ssh-rsa"},
      {line("rsa1024"),
       "this RSA key is 1024 bits; this node requires at least 2048 (ssh-keygen -t ed25519 makes a better one)"},
      {line("rsa2047"),
       "this RSA key is 2047 bits; this node requires at least 2048 (ssh-keygen -t ed25519 makes a better one)"},
  };
  for (const Case& c : cases) {
    auto key = ParseSSHPublicKey(c.line);
    ASSERT_FALSE(key) << c.line;
    // The whole text is compared, so a change of wording in keys.cpp or keyline.cpp has to be made
    // here too.
    EXPECT_EQ(key.error().Message(), c.message) << c.line;
  }
}

// SSHLineIdentity accepts more than ParseSSHPublicKey: lines with options, an ECDSA key, a
// 1024-bit RSA key and a doubled type word all have an identity here.
TEST_F(Keys, LineIdentityOfAnyKeyLine) {
  const std::string fp = (*oracle_)["ed25519"].first;
  // The case with "AAAA" appended stays valid base64, because an ed25519 blob is 4 + 11 + 4 + 32 =
  // 51 bytes and encodes to 68 characters without padding. It decodes to three extra bytes, which
  // are refused as data after the key. In the unterminated case the open quote swallows the rest
  // of the line, so no key is left to read.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {line("ed25519"), true},
      {"from=\"10.0.0.0/8,192.0.2.1\",command=\"echo a, b\" " + line("ed25519"), true},
      {"command=\"echo \\\"quoted, with blanks\\\"\",no-pty " + line("ed25519"), true},
      {"no-pty " + line("ed25519"), true},
      {"ssh-ed25519 " + line("ed25519"), true},
      {line("ecdsa"), true},
      {"restrict " + line("rsa1024"), true},
      {"this is not a key", false},
      {"command=\"unterminated " + line("ed25519"), false},
      {"ssh-ed25519 " + blob("ed25519") + "AAAA", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto [id, ok] = SSHLineIdentity(c.line);
    EXPECT_EQ(ok, c.ok) << c.line;
    // Selects the lines that carry the ed25519 key; whatever options stand in front, they must
    // give the tool's fingerprint. For the other keys only the flag is checked.
    if (ok && c.line.find("ed25519 AAAAC3") != std::string::npos) {
      EXPECT_EQ(id, fp) << c.line;
    }
    if (!ok) {
      EXPECT_EQ(id, "");
    }
  }
  auto opts = parseKeyLine("from=\"10.0.0.0/8,192.0.2.1\",command=\"echo a, b\" " + line("ed25519"));
  ASSERT_TRUE(opts);
  // The commas and blanks inside the quotes do not split, so there are two options and not four,
  // and each keeps its quotes as written.
  EXPECT_EQ(opts->Options, (Strings{"from=\"10.0.0.0/8,192.0.2.1\"", "command=\"echo a, b\""}));
  EXPECT_EQ(opts->Comment, "alice@laptop");
  // These go beyond the two types a record may have, since knownKeyType serves the parser and not
  // the node's own policy.
  for (const char* type : {"ssh-ed25519", "ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
                           "sk-ecdsa-sha2-nistp256@openssh.com", "ssh-ed25519-cert-v01@openssh.com"})
    EXPECT_TRUE(knownKeyType(type)) << type;
  // This names an RSA signature algorithm, not a key type, so it cannot start a key line.
  EXPECT_FALSE(knownKeyType("rsa-sha2-256"));
}

TEST(SSHRestrictions, FromList) {
  // The slash decides which message an entry gets: "host/24" is reported as a bad CIDR range,
  // while "!host.example.com" gets the text about host names, quoted with its "!".
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `message`
    const char* message;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {" !192.0.2.7,10.0.0.0/8,2001:db8::/32 ", "!192.0.2.7,10.0.0.0/8,2001:db8::/32", ""},
      {"10.1.2.3/8", "10.1.2.3/8", ""},
      {"::1", "::1", ""},
      {"10.0.0.1, 10.0.0.2", nullptr,
       "--from takes addresses or CIDR ranges separated by commas, with no spaces or quotes"},
      {"\"10.0.0.1\"", nullptr, "--from takes addresses or CIDR ranges separated by commas, with no spaces or quotes"},
      {"10.0.0.1,,10.0.0.2", nullptr, "--from has an empty entry: \"10.0.0.1,,10.0.0.2\""},
      {"10.0.0.1,!", nullptr, "--from has an empty entry: \"10.0.0.1,!\""},
      {"!host.example.com", nullptr,
       "--from: \"!host.example.com\" is not an IP address or CIDR range (host name patterns are not accepted: they "
       "depend on reverse DNS)"},
      {"10.0.0.*", nullptr,
       "--from: \"10.0.0.*\" is not an IP address or CIDR range (host name patterns are not accepted: they depend on "
       "reverse DNS)"},
      {"10.0.0.0/33", nullptr, "--from: \"10.0.0.0/33\" is not a valid CIDR range"},
      {"2001:db8::/129", nullptr, "--from: \"2001:db8::/129\" is not a valid CIDR range"},
      {"10.0.0.0/", nullptr, "--from: \"10.0.0.0/\" is not a valid CIDR range"},
      {"host/24", nullptr, "--from: \"host/24\" is not a valid CIDR range"},
  };
  for (const Case& c : cases) {
    auto r = ValidateSSHFrom(c.in);
    // A null out marks a refusal. An empty string is a real expected result, so it could not serve
    // as that mark.
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(SSHRestrictions, ForcedCommand) {
  EXPECT_EQ(ValidateSSHCommand("  ").value(), "");
  // Only the ends are trimmed; the blanks between the arguments have to survive.
  EXPECT_EQ(ValidateSSHCommand(" /usr/bin/rsync --server --sender -vlogDtpre.iLsfxC . /backups ").value(),
            "/usr/bin/rsync --server --sender -vlogDtpre.iLsfxC . /backups");
  const std::string quote =
      "--command cannot contain a quote or a backslash; put a command that needs them in a script and name the script";
  EXPECT_EQ(ValidateSSHCommand("echo \"hi\"").error().Message(), quote);
  EXPECT_EQ(ValidateSSHCommand("echo a\\ b").error().Message(), quote);
  // The tab stands inside the text, where trimming does not reach it, so the control character
  // check has to find it.
  EXPECT_EQ(ValidateSSHCommand("echo a\tb").error().Message(), "--command contains a control character (U+0009)");
}

TEST(SSHKeyRecord, LineAndRestrictions) {
  // The methods only join fields and do not decode the blob, so a short piece of base64 is enough
  // here.
  SSHKey k{.Type = "ssh-ed25519", .Blob = "AAAAC3Nz", .Comment = "alice at home", .Label = "alice"};
  EXPECT_EQ(k.AuthorizedKeysLine(), "ssh-ed25519 AAAAC3Nz alice at home");
  EXPECT_EQ(k.Restrictions(), "-");
  k.From = "!192.0.2.7,10.0.0.0/8";
  EXPECT_EQ(k.AuthorizedKeysLine(), "from=\"!192.0.2.7,10.0.0.0/8\" ssh-ed25519 AAAAC3Nz alice at home");
  EXPECT_EQ(k.Restrictions(), "from !192.0.2.7,10.0.0.0/8");
  k.Command = "/usr/bin/rsync --server";
  // With the comment gone the line must end right after the blob, without a blank.
  k.Comment = "";
  EXPECT_EQ(k.AuthorizedKeysLine(),
            "from=\"!192.0.2.7,10.0.0.0/8\",command=\"/usr/bin/rsync --server\" ssh-ed25519 AAAAC3Nz");
  EXPECT_EQ(k.Restrictions(), "from !192.0.2.7,10.0.0.0/8, command /usr/bin/rsync --server");
  // With From empty the command must stand alone, with no separator left in front of it.
  k.From = "";
  EXPECT_EQ(k.Restrictions(), "command /usr/bin/rsync --server");
}

TEST(SSHKeyStore, FilesListingAndRemoval) {
  testing::ScopedRoot root;
  EXPECT_EQ(sshKeyFile("SHA256:ab/c+d=="), "ab_c-d.yaml");
  // Only the "SHA256:" prefix is cut off; any other prefix stays in the file name.
  EXPECT_EQ(sshKeyFile("MD5:x/y"), "MD5:x_y.yaml");
  EXPECT_TRUE(ListSSHKeys("bob").value().empty()) << "a missing store is empty";

  // The records are saved in the order a, b, c but must be listed as c, b, a: "desk" sorts before
  // "laptop", and the two laptops are ordered by fingerprint, "aa" before "zz".
  SSHKey a{.Fingerprint = "SHA256:zz/1+", .Type = "ssh-ed25519", .Bits = 256, .Blob = "AAAA", .Label = "laptop",
           .AddedAt = "2026-01-02T03:04:05Z"};
  SSHKey b{.Fingerprint = "SHA256:aa", .Type = "ssh-rsa", .Bits = 2048, .Blob = "BBBB", .Comment = "work box",
           .Label = "laptop", .From = "10.0.0.0/8", .Command = "/bin/true"};
  SSHKey c{.Fingerprint = "SHA256:mm", .Type = "ssh-ed25519", .Bits = 256, .Blob = "CCCC", .Label = "desk"};
  for (const SSHKey& k : {a, b, c}) ASSERT_TRUE(Save("bob", k));
  EXPECT_TRUE(b.AddedAt.empty()) << "the caller's record is left alone";
  const std::string dir = SSHKeysDir("bob");
  EXPECT_EQ(dir, paths::At("/etc/kelvra/accounts/bob/sshkeys"));
  // Empty fields marked omitempty, here comment, from and command, leave no line in the file. The
  // name shows both replacements: "zz/1+" becomes "zz_1-".
  EXPECT_EQ(testing::ReadFile(dir + "/zz_1-.yaml"),
            "fingerprint: SHA256:zz/1+\ntype: ssh-ed25519\nbits: 256\nblob: AAAA\nlabel: laptop\n"
            "added_at: \"2026-01-02T03:04:05Z\"\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/aa.yaml").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits along with set-id
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Not records: a directory, another name, a temporary of the save.
  ::mkdir((dir + "/sub.yaml").c_str(), 0755);
  testing::WriteFile(dir + "/notes.txt", "x");
  // The content would not parse as a record, so the listing below can succeed only if this file is
  // never opened as one.
  testing::WriteFile(dir + "/.aa.yaml.123", "garbage: [");

  auto keys = ListSSHKeys("bob");
  ASSERT_TRUE(keys) << keys.error().Message();
  Strings order;
  for (const auto& k : *keys) order.push_back(k.Label + " " + k.Fingerprint);
  EXPECT_EQ(order, (Strings{"desk SHA256:mm", "laptop SHA256:aa", "laptop SHA256:zz/1+"}));
  // Index 1 is b after sorting. Its restrictions come back from the file, and AddedAt, which b did
  // not set, was filled in by the save.
  EXPECT_EQ((*keys)[1].From, "10.0.0.0/8");
  EXPECT_EQ((*keys)[1].Command, "/bin/true");
  EXPECT_FALSE((*keys)[1].AddedAt.empty());

  // A save of the same fingerprint replaces the record.
  c.Label = "desktop";
  // The file is named after the fingerprint and not the label, so the new label overwrites the old
  // record and the count stays at three.
  ASSERT_TRUE(Save("bob", c));
  EXPECT_EQ(ListSSHKeys("bob")->size(), 3u);

  ASSERT_TRUE(RemoveSSHKey("bob", "SHA256:aa"));
  ASSERT_TRUE(RemoveSSHKey("bob", "SHA256:aa")) << "removing a missing record succeeds";
  EXPECT_EQ(ListSSHKeys("bob")->size(), 2u);

  // A damaged record fails the listing.
  testing::WriteFile(dir + "/broken.yaml", "fingerprint: [\n");
  // The two good records are still there, but a partial list would hide the damage, so the whole
  // call fails.
  EXPECT_FALSE(ListSSHKeys("bob"));
  ::unlink((dir + "/broken.yaml").c_str());

  // The account directory stays while something else is in it.
  testing::WriteFile(paths::At("/etc/kelvra/accounts/bob/other"), "x");
  // The result is null, meaning success, even though rmdir cannot remove bob's directory while
  // "other" is in it. The next two checks confirm that the store is gone and the directory is not.
  EXPECT_EQ(RemoveSSHKeys("bob"), nullptr);
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(::stat(paths::At("/etc/kelvra/accounts/bob").c_str(), &st), 0);
  ::unlink(paths::At("/etc/kelvra/accounts/bob/other").c_str());
  // Saving has to work again after the store was deleted, which means the missing directory is
  // created anew.
  ASSERT_TRUE(Save("bob", a));
  EXPECT_EQ(RemoveSSHKeys("bob"), nullptr);
  // With nothing but the store inside, the second step now removes the account's directory as
  // well.
  EXPECT_NE(::stat(paths::At("/etc/kelvra/accounts/bob").c_str(), &st), 0);
  // The account name is refused before any path is built from it. A missing store would have given
  // an empty list instead of an error.
  EXPECT_FALSE(ListSSHKeys("../etc"));
}

}  // namespace
}  // namespace kelvra::ssh
