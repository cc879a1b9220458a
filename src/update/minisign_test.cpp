/*
 * Checks key and signature handling from two sides: the real minisign program makes signatures and
 * judges files, while an in-process signer supplies parts that a test can alter before joining
 * them into a file. The table tests fix the accepted forms, the error texts and the order of the
 * checks. An error converts to true when something failed and a result converts to true when it
 * holds a value, so EXPECT_FALSE(Verify(...)) means that the signature held.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"
#include "update/signer_testing.hpp"

namespace kelvra::update {
namespace {

using testing::TestSigner;

// Debian's minisign: a key made with -G -W and a file signed with it.
struct MinisignTool {
  // Must stay ahead of pub and sec: members are initialised in the order of their declaration, and
  // both paths are built from dir.path().
  kelvra::testing::TempDir dir;
  std::string pub = dir.path() + "/k.pub", sec = dir.path() + "/k.key";
  MinisignTool() {
    // -W makes a key without a password, so neither this run nor the later signing stops at a
    // prompt. GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT.
    base::Error err = sys::RunQ("minisign", {"-G", "-W", "-p", pub, "-s", sec});
    EXPECT_FALSE(err) << err.Message();
  }
  // The signature file of data signed with `flags` (e.g. {"-l"}).
  std::string Sign(const std::string& data, const std::string& trusted, std::vector<std::string> flags = {}) {
    // Each call reuses this name, so a second signature replaces the first on disk and callers
    // keep the returned text. Without -x minisign writes the signature beside its input, as
    // data.minisig.
    std::string file = dir.path() + "/data";
    kelvra::testing::WriteFile(file, data);
    std::vector<std::string> args = {"-S", "-s", sec, "-m", file, "-t", trusted};
    args.insert(args.end(), flags.begin(), flags.end());
    base::Error err = sys::RunQ("minisign", args);
    EXPECT_FALSE(err) << err.Message();
    return kelvra::testing::ReadFile(file + ".minisig");
  }
};

TEST(Minisign, KeysAndSignaturesFromMinisignVerify) {
  MinisignTool tool;
  std::string pubFile = kelvra::testing::ReadFile(tool.pub);
  auto key = ParsePublicKey(pubFile);
  ASSERT_TRUE(key) << key.error().Message();
  // minisign names the key id in its comment, in capitals, most significant
  // first, without leading zeros.
  std::string shown = base::ascii::ToUpper(key->ID);
  // Drops leading zeros: 0012AB0000000034 becomes 12AB0000000034. For an id of sixteen zeros the
  // search returns npos, and the size() - 1 bound then erases fifteen characters and leaves a
  // single 0.
  shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
  EXPECT_EQ(key->Comment, "minisign public key " + shown);
  EXPECT_EQ(key->ID.size(), 16u);
  const std::string data = "release manifest\n";
  for (auto flags : {std::vector<std::string>{}, std::vector<std::string>{"-l"}}) {
    std::string file = tool.Sign(data, "kelvra-working-key key=0807060504030201 serial=3", flags);
    auto sig = ParseSignature(file);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->alg, flags.empty() ? "ED" : "Ed");
    EXPECT_EQ(sig->KeyID, key->ID);
    EXPECT_EQ(sig->TrustedKind(), "kelvra-working-key");
    EXPECT_FALSE(Verify(&*key, &*sig, data)) << Verify(&*key, &*sig, data).Message();
    base::Error bad = Verify(&*key, &*sig, data + "x");
    EXPECT_TRUE(base::Is(bad, ErrBadSignature())) << bad.Message();
  }
}

// The reverse direction: files built by TestSigner must satisfy the real program. Otherwise the
// tests that rely on the signer could pass with a format that nothing else reads.
TEST(Minisign, MinisignAcceptsTheTestSignersSignatures) {
  kelvra::testing::TempDir dir;
  TestSigner signer;
  const std::string data = "a document\n";
  kelvra::testing::WriteFile(dir.path() + "/doc", data);
  for (std::string alg : {"ED", "Ed"}) {
    kelvra::testing::WriteFile(dir.path() + "/doc.minisig", signer.SignFile(data, "kind a=b", alg));
    auto out = sys::Output("minisign", {"-V", "-P", signer.KeyLine(), "-m", dir.path() + "/doc"});
    EXPECT_FALSE(out.err) << alg << ": " << out.err.Message() << out.text;
    EXPECT_NE(out.text.find("Trusted comment: kind a=b"), std::string::npos) << out.text;
  }
}

// A base64 line with the value of its last character before the padding xor'ed with `mask`.
std::string xorLastChar(std::string line, unsigned mask) {
  // A character's position in the alphabet is its six-bit value, so the mask flips chosen bits: A
  // (0) with mask 0b100 becomes E (4). Masks below 64 keep the result inside the table.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = line.find_last_not_of('=');
  line[at] = alphabet[alphabet.find(line[at]) ^ mask];
  return line;
}

TEST(Minisign, SignatureLinesReadAsMinisignReadsThem) {
  MinisignTool tool;
  const std::string data = "release manifest\n";
  const std::string signature = tool.Sign(data, "kind a=1");  // the lines below point into it
  std::vector<std::string_view> lines = textLines(signature);
  ASSERT_EQ(lines.size(), 4u);
  // The spare bits follow from the lengths. 2 + 8 + 64 = 74 bytes leave 2 over after 24 groups of
  // three: 16 bits in three characters of 18. The global signature's 64 bytes leave 1 over after
  // 21 groups: 8 bits in two characters of 12. So the lowest data bit is 0b100 on the first line
  // and 0b10000 on the second.
  const std::string sigLine(lines[1]), globalLine(lines[3]);
  // The signature line has one padding character (two spare bits), the global one two (four spare bits).
  ASSERT_TRUE(sigLine.ends_with("=") && !sigLine.ends_with("=="));
  ASSERT_TRUE(globalLine.ends_with("=="));
  // One flag serves both judges: the table demands that this parser agrees with minisign, even
  // where that means taking nonzero spare bits that strictBase64 would refuse. Padding may be
  // neither missing nor extra.
  struct Case {
    const char* name;
    std::string sig, global;
    bool accepted;
  } cases[] = {
      {"as signed", sigLine, globalLine, true},
      {"spare bits of the signature set", xorLastChar(sigLine, 0b11), globalLine, true},
      {"spare bits of the global signature set", sigLine, xorLastChar(globalLine, 0b1111), true},
      {"one spare bit of the global signature set", sigLine, xorLastChar(globalLine, 0b0100), true},
      {"a data bit of the signature changed", xorLastChar(sigLine, 0b100), globalLine, false},
      {"a data bit of the global signature changed", sigLine, xorLastChar(globalLine, 0b10000), false},
      {"signature without its padding", sigLine.substr(0, sigLine.size() - 1), globalLine, false},
      {"global signature with one padding character", sigLine, globalLine.substr(0, globalLine.size() - 1), false},
      {"signature with padding added", sigLine + "=", globalLine, false},
  };
  auto key = ParsePublicKey(kelvra::testing::ReadFile(tool.pub));
  ASSERT_TRUE(key) << key.error().Message();
  kelvra::testing::WriteFile(tool.dir.path() + "/doc", data);
  for (const Case& c : cases) {
    // The untrusted comment can be rewritten because no signature covers it, but the trusted one
    // must repeat the text given to Sign, or the accepted cases would fail at the global
    // signature.
    std::string file = "untrusted comment: u\n" + c.sig + "\ntrusted comment: kind a=1\n" + c.global + "\n";
    kelvra::testing::WriteFile(tool.dir.path() + "/doc.minisig", file);
    auto out = sys::Output("minisign", {"-V", "-p", tool.pub, "-m", tool.dir.path() + "/doc"});
    EXPECT_EQ(!out.err, c.accepted) << c.name << ": minisign says " << out.text;
    auto sig = ParseSignature(file);
    base::Error err = sig ? Verify(&*key, &*sig, data) : sig.error();
    EXPECT_EQ(!err, c.accepted) << c.name << ": " << (err ? err.Message() : "accepted");
  }
}

TEST(Minisign, KeyIDTextIsTheBytesReversed) {
  EXPECT_EQ(keyIDText(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), "0807060504030201");
  // The explicit length matters here, since a plain C string would end at the first zero byte. ab
  // and ff check that bytes above 7f print as two digits.
  EXPECT_EQ(keyIDText(std::string("\xab\x00\x00\x00\x00\x00\x00\xff", 8)), "ff000000000000ab");
}

TEST(Minisign, PublicKeyForms) {
  TestSigner s;
  const std::string line = s.KeyLine();
  // Has the full 2 + 8 + 32 = 42 bytes, so the length test passes and the algorithm is what gets
  // refused; ED is valid for signatures but not for keys.
  std::string edKey = base::Base64("ED" + s.RawID() + std::string(32, 'k'));
  // An empty err marks a form that must parse; otherwise err is the start of the message. 42 bytes
  // encode to 56 characters without any padding, so cutting the line to 55 leaves an incomplete
  // group, which the decoder refuses.
  struct Case {
    std::string name, text, comment, err;
  } cases[] = {
      {"file", "untrusted comment: my key\n" + line + "\n", "my key", ""},
      {"line alone", line, "", ""},
      {"line with white space", "  " + line + " \t\n", "", ""},
      {"CR LF and trailing blank lines", "untrusted comment: my key\r\n" + line + "\r\n\r\n  \n", "my key", ""},
      {"first line not a comment", line + "\nanything else\n", "", ""},
      {"comment keeps trailing space", "untrusted comment:  two \n" + line, " two ", ""},
      {"empty", "", "", "public key: file is empty"},
      {"blank", " \n\t\n", "", "public key: file is empty"},
      {"blank line before the key", "untrusted comment: c\n\n" + line, "", "public key: is 0 bytes, want 42"},
      {"ED key", edKey, "", "public key: unsupported algorithm \"ED\""},
      {"short", base::Base64("Ed12345678"), "", "public key: is 10 bytes, want 42"},
      {"not base64", "untrusted comment: c\n*key*", "", "public key: not base64: illegal base64 data at input byte 0"},
      {"unpadded", line.substr(0, 55), "", "public key: not base64:"},
  };
  for (const Case& c : cases) {
    auto key = ParsePublicKey(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
      EXPECT_EQ(key->Comment, c.comment) << c.name;
      EXPECT_EQ(key->ID, s.ID()) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_TRUE(key.error().Message().starts_with(c.err)) << c.name << ": " << key.error().Message();
    }
  }
}

TEST(Minisign, SignatureForms) {
  TestSigner s;
  const std::string data = "payload";
  TestSigner::Parts p = s.Sign(data, "kind a=1");
  std::string file = TestSigner::File(p);
  std::string sigLine = base::Base64(p.alg + p.id + p.sig), globalLine = base::Base64(p.global);
  auto parts = [&](std::string l1, std::string l2, std::string l3, std::string l4) {
    return l1 + "\n" + l2 + "\n" + l3 + "\n" + l4 + "\n";
  };
  // In the three-line case the blank line at the end is dropped before counting, so it does not
  // stand in for the global signature. The Xy cases keep the full 74 bytes to get past the length
  // test of that line.
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"four lines", file, ""},
      {"a fifth line is ignored", file + "fifth line\n", ""},
      {"CR LF", parts("untrusted comment: u\r", sigLine + "\r", "trusted comment: kind a=1\r", globalLine + "\r"), ""},
      {"no space after the prefix", parts("untrusted comment:u", sigLine, "trusted comment:kind a=1", globalLine), ""},
      {"three lines", "untrusted comment: u\n" + sigLine + "\ntrusted comment: kind a=1\n\n",
       "signature: want four lines (comment, signature, trusted comment, global signature)"},
      {"no untrusted prefix", parts("Untrusted comment: u", sigLine, "trusted comment: kind a=1", globalLine),
       "signature: line does not start with \"untrusted comment:\""},
      {"prefix not at the first column", parts("untrusted comment: u", sigLine, " trusted comment: kind a=1", globalLine),
       "signature: line does not start with \"trusted comment:\""},
      {"signature not base64", parts("untrusted comment: u", "!!", "trusted comment: kind a=1", globalLine),
       "signature: not base64: "},
      {"signature short", parts("untrusted comment: u", base::Base64("ED12345678"), "trusted comment: kind a=1", globalLine),
       "signature: is 10 bytes, want 74"},
      {"global not base64", parts("untrusted comment: u", sigLine, "trusted comment: kind a=1", "%%"),
       "signature: global signature is not base64: "},
      {"global short", parts("untrusted comment: u", sigLine, "trusted comment: kind a=1", base::Base64("x")),
       "signature: global signature is 1 bytes, want 64"},
      {"algorithm", parts("untrusted comment: u", base::Base64("Xy" + p.id + p.sig), "trusted comment: kind a=1", globalLine),
       "signature: unsupported algorithm \"Xy\""},
      // Lengths are tested before the algorithm.
      {"algorithm and global short", parts("untrusted comment: u", base::Base64("Xy" + p.id + p.sig), "trusted comment: kind a=1", base::Base64("x")),
       "signature: global signature is 1 bytes, want 64"},
  };
  PublicKey key = s.Public();
  for (const Case& c : cases) {
    auto sig = ParseSignature(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(sig) << c.name << ": " << sig.error().Message();
      EXPECT_EQ(sig->TrustedComment, "kind a=1") << c.name;
      // Verifying, beyond parsing, shows that the comment was cut to exactly the signed bytes: a
      // carriage return or extra space left on it would break the global signature.
      EXPECT_FALSE(Verify(&key, &*sig, data)) << c.name;
    } else {
      ASSERT_FALSE(sig) << c.name;
      EXPECT_TRUE(sig.error().Message().starts_with(c.err)) << c.name << ": " << sig.error().Message();
    }
  }
}

TEST(Minisign, TwoSpacesMakeTheTrustedCommentBeginWithOne) {
  TestSigner s;
  PublicKey key = s.Public();
  TestSigner::Parts p = s.Sign("d", " kind");  // signed over " kind"
  std::string file = TestSigner::File(p);    // "trusted comment:  kind"
  auto sig = ParseSignature(file);
  ASSERT_TRUE(sig);
  // One space belongs to the format and is removed, the second is part of the signed text;
  // trimming both would make Verify below fail.
  EXPECT_EQ(sig->TrustedComment, " kind");
  EXPECT_FALSE(Verify(&key, &*sig, "d"));
  EXPECT_EQ(sig->TrustedKind(), "kind");
  // Signed without the space, shown with it: the global signature fails.
  TestSigner::Parts q = s.Sign("d", "kind");
  q.trusted = " kind";
  auto edited = ParseSignature(TestSigner::File(q));
  ASSERT_TRUE(edited);
  EXPECT_EQ(Verify(&key, &*edited, "d").Message(),
            "signature does not verify: the trusted comment does not match its signature");
}

TEST(Minisign, TrustedCommentFields) {
  // In the last case spaces and tabs both separate words; b==x is cut at its first = and keeps =x
  // as the value, =y has an empty name and is dropped, and a=2 replaces a=1.
  struct Case {
    std::string comment, kind;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"kelvra-working-key key=0807060504030201 serial=3 purpose=manifest,latest", "kelvra-working-key",
       {{"key", "0807060504030201"}, {"serial", "3"}, {"purpose", "manifest,latest"}}},
      {"serial=3 kelvra-working-key", "", {{"serial", "3"}}},
      {"", "", {}},
      {"k  a=1\tb==x =y a=2", "k", {{"a", "2"}, {"b", "=x"}}},
  };
  for (const Case& c : cases) {
    Signature sig;
    sig.TrustedComment = c.comment;
    EXPECT_EQ(sig.TrustedKind(), c.kind) << c.comment;
    EXPECT_EQ(sig.TrustedFields(), c.fields) << c.comment;
    // The map is returned by value, so operator[] adds the missing name to a temporary and yields
    // an empty string.
    EXPECT_EQ(sig.TrustedFields()["absent"], "");
  }
}

TEST(Minisign, VerifyFailures) {
  TestSigner a, b, c, d;
  const std::string data = "artifact";
  std::vector<PublicKey> keys = {a.Public(), b.Public(), c.Public()};

  // Altered signature bytes under the right key id.
  TestSigner::Parts altered = b.Sign(data, "t");
  // Flips one bit of the data signature. The global signature covers those bytes and no longer
  // fits either, so the message expected below also fixes the order: the data signature is
  // reported first.
  altered.sig[5] ^= 1;
  auto sig = ParseSignature(TestSigner::File(altered));
  ASSERT_TRUE(sig);
  base::Error err = Verify(&keys[1], &*sig, data);
  EXPECT_EQ(err.Message(), "signature does not verify: the artifact does not match its signature");
  EXPECT_TRUE(base::Is(base::Errorf("outer: %w", err), ErrBadSignature()));
  // VerifyAny stops at it: a later key holding the same id is never tried.
  std::vector<PublicKey> twice = {a.Public(), b.Public(), b.Public()};
  // The first key has a different id, which does not end the search. The second has the right id
  // and fails, and its error comes back unchanged instead of inside the mismatch summary.
  auto any = VerifyAny(twice, *sig, data);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().Message(), err.Message());

  // Edited trusted comment.
  TestSigner::Parts edited = b.Sign(data, "kind serial=1");
  edited.trusted = "kind serial=9";
  sig = ParseSignature(TestSigner::File(edited));
  ASSERT_TRUE(sig);
  EXPECT_EQ(VerifyAny(keys, *sig, data).error().Message(),
            "signature does not verify: the trusted comment does not match its signature");

  // A good one verifies under the key of its id, wherever it stands.
  sig = ParseSignature(c.SignFile(data, "t", "Ed"));
  auto good = VerifyAny(keys, *sig, data);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->ID, c.ID());

  // Made by a key not in the list: every id named, in list order.
  sig = ParseSignature(d.SignFile(data, "t"));
  err = Verify(&keys[0], &*sig, data);
  EXPECT_TRUE(base::Is(err, ErrKeyMismatch()));
  EXPECT_EQ(err.Message(), "signature was made by a different key: signed with " + d.ID() + ", pinned key is " + a.ID());
  auto none = VerifyAny(keys, *sig, data);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrKeyMismatch()));
  EXPECT_EQ(none.error().Message(), "signature was made by a different key: signed with " + d.ID() +
                                        ", trusted keys are " + a.ID() + ", " + b.ID() + ", " + c.ID() +
                                        " (last: signature was made by a different key: signed with " + d.ID() +
                                        ", pinned key is " + c.ID() + ")");

  // The element type is spelled out because a bare {} would fit both VerifyAny overloads. An empty
  // list gets its own message instead of a mismatch.
  EXPECT_EQ(VerifyAny(std::vector<PublicKey>{}, *sig, data).error().Message(), "minisign: no trusted keys are pinned");
  EXPECT_EQ(Verify(nullptr, &*sig, data).Message(), "minisign: nil key or signature");
}

}  // namespace
}  // namespace kelvra::update
