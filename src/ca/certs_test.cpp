/*
 * Exercises the certificate ledger through a live authority object: each fixture test seeds
 * certs.json with put(), calls one or more operations of CA, and reads the file back with ledger()
 * to see what was really stored. Time is pinned to kNow, so stamps and expiry can be compared
 * exactly; a test that needs time to pass moves `now` or swaps the authority's clock. The cases
 * cover choosing what to revoke, refusals that must leave the ledger untouched, the exact file
 * format, pruning, the denylist, and the answer given when the ledger cannot be read. The
 * Generation test stands apart and needs no authority.
 */
#include "ca/certs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.hpp"
#include "ca/ca.hpp"
#include "ca/ca_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ca {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Yields 0 when the file cannot be examined, so two failed lookups would compare equal; the caller
// below first proves that the ledger exists by reading an entry from it.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A valid, unrevoked entry that began an hour before kNow and ends 30 days after it. The two
// superseded fields are left to their defaults, so retired() has nothing to act on unless a test
// sets a field.
certRecord entry(const std::string& cn, const std::string& ou = "node") {
  return certRecord{cn, ou, kNow.Add(kHour * -1), kNow.Add(kHour * 24 * 30), std::nullopt, "", ""};
}

class LedgerTest : public AuthorityTest {
 protected:
  LedgerTest() : AuthorityTest(kNow) {}
  // A fatal assertion inside a helper leaves only the helper: after a failed write the test body
  // goes on, with the failure already recorded.
  void put(const certTable& table) { ASSERT_TRUE(authority->writeCerts(table)); }
  // Reads the file afresh and returns a copy, so a change made to the returned table reaches the
  // disk only through put().
  certTable ledger() { return *authority->readCerts(); }
};

// Two renewals of alpha, two machines with the label beta, one machine gamma
// stored in two letter cases.
certTable machines() {
  // The serials are already in normalised form (lower case, no prefix, no leading zeros), as
  // ledger keys must be for Revoke to find them. "Delta" keeps its capital on purpose: the case
  // with node "delta" relies on it not matching.
  return {{"a1", entry("alpha.example.com")},       {"b2", entry("alpha.example.com")},
          {"c3", entry("beta.example.com")},        {"d4", entry("beta.other.net")},
          {"e5", entry("gamma.Example.com")},       {"f6", entry("gamma.example.COM")},
          {"7", entry("Delta.example.com", "admin")}};
}

TEST_F(LedgerTest, RevokeTargets) {
  // The first three strings go to Revoke as the machine's label, the serial and the full common
  // name. Naming several widens or narrows the target: "beta" alone is ambiguous, "beta" with
  // BETA.other.net picks d4, and serial c3 with alpha's common name takes the union a1, b2, c3.
  struct Case {
    std::string name, node, serial, cn;
    std::vector<std::string> want;  // revoked serials, or empty with an error
    std::string error;
  } cases[] = {
      {"node: every certificate of the machine", "alpha", "", "", {"a1", "b2"}, ""},
      {"node matches case-only differences after the label", " GAMMA ", "", "", {"e5", "f6"}, ""},
      {"node compares the stored label as it is", "delta", "", "", {},
       "this authority has no certificate on record for that node: \"delta\"; revoke it by serial instead (kelvctl ca revoke --serial <hex> --reason ...)"},
      {"node shared by two machines", "beta", "", "", {},
       "\"beta\" is the first label of 2 machines (beta.example.com, beta.other.net); name the one you mean with --cn"},
      {"common name in any case", "beta", "", "BETA.other.net", {"d4"}, ""},
      {"serial in any form", "", "0X00:C3", "", {"c3"}, ""},
      {"serial plus a machine", "", "c3", "alpha.example.com", {"a1", "b2", "c3"}, ""},
      {"nothing named", " ", "00", "", {}, "name a node, a common name or a serial to revoke"},
      {"node with a dot", "alpha.example", "", "", {}, "node name \"alpha.example\" must be a single label without dots"},
      {"node with a line feed", "alpha\nx", "", "", {}, "node name \"alpha\\nx\" must be a single label without dots"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is written anew for each case, since a successful case leaves revocations behind
    // that would spoil the next one.
    put(machines());
    auto r = authority->Revoke(c.node, c.serial, c.cn, "key leaked", "ops", "");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // A refusal has to be complete: no entry added for an unmatched target and none revoked
      // before the error was found.
      EXPECT_EQ(ledger().size(), machines().size());
      for (auto& [k, v] : ledger()) EXPECT_FALSE(v.RevokedAt) << k;
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> got;
    for (auto& rev : *r) {
      got.push_back(rev.Serial);
      EXPECT_EQ(rev.Reason, "key leaked");
      EXPECT_EQ(rev.RevokedBy, "ops");
      EXPECT_TRUE(rev.RevokedAt.Equal(kNow));
    }
    // The comparison is order-sensitive, so it also pins that Revoke reports serials in ascending
    // order.
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LedgerTest, RevokeFailuresAreRecognisable) {
  put(machines());
  auto nomatch = authority->Revoke("zeta", "", "", "r", "", "");
  ASSERT_FALSE(nomatch);
  EXPECT_TRUE(base::Is(nomatch.error(), ErrNoCertificate));
  // The last argument is the serial the caller presents. "0x0b2" normalises to b2, one of alpha's
  // two certificates, so the whole request is refused and a1 stays unrevoked as well, which the
  // loop at the end checks.
  auto self = authority->Revoke("alpha", "", "", "r", "admin", "0x0b2");
  ASSERT_FALSE(self);
  EXPECT_TRUE(base::Is(self.error(), ErrSelfRevoke));
  EXPECT_EQ(self.error().Message(), "a caller may not revoke the certificate it is presenting");
  // A reason of only white space counts as none, even though the target itself would match.
  auto blank = authority->Revoke("alpha", "", "", " \t", "", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "a revocation needs a reason: it is what the next operator reads");
  for (auto& [k, v] : ledger()) EXPECT_FALSE(v.RevokedAt) << k;
}

TEST_F(LedgerTest, UnknownSerialAndRepeatedRevocation) {
  // A serial with no entry can still be revoked: Revoke creates one under the normalised key "ff",
  // with "unknown" for the name and unit, and also for the blank revoker " ". Its life is taken to
  // run from now for 90 days, which gives pruning an end date to work from.
  auto r = authority->Revoke("", "FF", "", "lost laptop", " ", "");
  ASSERT_TRUE(r) << r.error().Message();
  auto t = ledger();
  ASSERT_EQ(t.count("ff"), 1u);
  EXPECT_EQ(t["ff"].CommonName, "unknown");
  EXPECT_EQ(t["ff"].OU, "unknown");
  EXPECT_EQ(t["ff"].RevokedBy, "unknown");
  EXPECT_TRUE(t["ff"].NotBefore.Equal(kNow));
  EXPECT_TRUE(t["ff"].NotAfter.Equal(kNow.Add(kHour * 24 * 90)));

  // Again with another reason: the first revocation stands, the file is not rewritten.
  std::string path = authority->certsPath();
  // Replacing a file by renaming another over it gives the path a new inode, so an unchanged
  // number is the sign that the second call wrote nothing.
  ino_t before = inode_of(path);
  // The clock moves on an hour so that a second revocation, were it stamped, would show a time
  // other than kNow.
  now = kNow.Add(kHour);
  auto again = authority->Revoke("", "ff", "", "other", "x", "");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Reason, "lost laptop");
  EXPECT_TRUE((*again)[0].RevokedAt.Equal(kNow));
  EXPECT_EQ(inode_of(path), before);
}

TEST_F(LedgerTest, FileFormat) {
  // One entry is revoked and one is not, to show both shapes: the optional fields appear for a1
  // and are left out entirely for b2, as are the superseded fields for both. The expected times
  // follow from entry(): kNow is 22:13:20, one hour earlier is 21:13:20, and 30 days later falls
  // on 14 December.
  certTable t{{"a1", entry("alpha.example.com")}};
  t["a1"].RevokedAt = kNow;
  t["a1"].Reason = "r";
  t["a1"].RevokedBy = "ops";
  t["b2"] = entry("beta.example.com", "admin");
  put(t);
  EXPECT_EQ(testing::ReadFile(authority->certsPath()),
            "{\n"
            "  \"a1\": {\n"
            "    \"common_name\": \"alpha.example.com\",\n"
            "    \"ou\": \"node\",\n"
            "    \"not_before\": \"2023-11-14T21:13:20Z\",\n"
            "    \"not_after\": \"2023-12-14T22:13:20Z\",\n"
            "    \"revoked_at\": \"2023-11-14T22:13:20Z\",\n"
            "    \"reason\": \"r\",\n"
            "    \"revoked_by\": \"ops\"\n"
            "  },\n"
            "  \"b2\": {\n"
            "    \"common_name\": \"beta.example.com\",\n"
            "    \"ou\": \"admin\",\n"
            "    \"not_before\": \"2023-11-14T21:13:20Z\",\n"
            "    \"not_after\": \"2023-12-14T22:13:20Z\"\n"
            "  }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(authority->certsPath().c_str(), &st), 0);
  // Only the owner may read or write the ledger, and the write must leave no temporary file beside
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(authority->certsPath() + ".tmp"));
  // JSON null and a missing file are an empty ledger.
  testing::WriteFile(authority->certsPath(), "null\n");
  EXPECT_TRUE(ledger().empty());
  std::filesystem::remove(authority->certsPath());
  EXPECT_TRUE(ledger().empty());
}

TEST(Generation, DependsOnlyOnTheSet) {
  // The first two rows are the leading 16 digits of the well-known SHA-256 values of zero bytes
  // and of "abc", which fixes the hash and the lack of a trailing line feed. The third gives the
  // same serials in another order: both sort and join to "ab", line feed, "b".
  struct Case {
    std::vector<std::string> serials;
    std::string want;
  } cases[] = {
      {{}, "e3b0c44298fc1c14"},
      {{"abc"}, "ba7816bf8f01cfea"},
      {{"b", "ab"}, Generation({"ab", "b"})},
  };
  for (auto& c : cases) EXPECT_EQ(Generation(c.serials), c.want);
  EXPECT_NE(Generation({"ab", "b"}), Generation({"ab"}));
}

TEST_F(LedgerTest, DenylistAndPruning) {
  auto empty = authority->Denylist();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Generation, "e3b0c44298fc1c14");
  std::string json = base::ToJSON(*empty);
  // Empty lists must be written as [] and not as null, so a reader of the denylist can iterate
  // over them without a special case.
  EXPECT_THAT(json, HasSubstr("\"serials\":[],\"records\":[]"));

  // Four entries are revoked and "c" is not, so "c" must stay out of the list. Pruning allows 24
  // hours past the end date: "old" ended 25 hours ago and goes, "edge" ended 23 hours ago and
  // stays, although both are revoked alike.
  certTable t;
  t["b"] = entry("beta.example.com");
  t["ab"] = entry("alpha.example.com");
  t["c"] = entry("gamma.example.com");
  t["old"] = entry("old.example.com");
  t["old"].NotAfter = kNow.Add(kHour * -25);
  t["edge"] = entry("edge.example.com");
  t["edge"].NotAfter = kNow.Add(kHour * -23);
  for (auto k : {"b", "ab", "old", "edge"}) {
    t[k].RevokedAt = kNow.Add(kHour * -30);
    t[k].Reason = "r";
  }
  put(t);
  // Any transaction prunes the entry 25 hours past its end from the file.
  EXPECT_FALSE(authority->IsRevoked("zz").first);
  EXPECT_EQ(ledger().count("old"), 0u);
  EXPECT_EQ(ledger().count("edge"), 1u);
  auto list = authority->Denylist();
  ASSERT_TRUE(list);
  // Byte order puts "ab" before "b" in spite of its length. The generation is computed over these
  // same three serials, so the pruned one no longer counts in it.
  EXPECT_THAT(list->Serials, ElementsAre("ab", "b", "edge"));
  ASSERT_EQ(list->Records.size(), 3u);
  EXPECT_EQ(list->Records[0].Serial, "ab");
  EXPECT_EQ(list->Generation, Generation({"edge", "b", "ab"}));
  EXPECT_TRUE(list->GeneratedAt.Equal(kNow));
}

TEST_F(LedgerTest, IsRevokedFailsClosed) {
  certTable t{{"a1", entry("alpha.example.com")}, {"b2", entry("beta.example.com")}};
  t["a1"].RevokedAt = kNow;
  t["a1"].Reason = "r";
  put(t);
  // The lookup normalises its argument too: "0x00:A1" loses its prefix, colon and leading zeros
  // and is lowered to a1.
  auto [yes, rev] = authority->IsRevoked("0x00:A1");
  EXPECT_TRUE(yes);
  EXPECT_EQ(rev.Serial, "a1");
  EXPECT_FALSE(authority->IsRevoked("b2").first);
  // An unlisted serial is not refused as long as the ledger can be read; only an unreadable one
  // turns the answer around.
  EXPECT_FALSE(authority->IsRevoked("99").first);

  testing::WriteFile(authority->certsPath(), "{broken");
  ::testing::internal::CaptureStdout();
  // b2 was accepted a moment ago and no entry was revoked since; the damaged file alone makes it
  // refused. The returned record carries the asked serial and a reason that tells this apart from
  // a real revocation.
  auto [closed, why] = authority->IsRevoked("b2");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  EXPECT_EQ(why.Serial, "b2");
  EXPECT_EQ(why.Reason, "the revocation ledger could not be read");
  EXPECT_THAT(out, ::testing::StartsWith("[kelvra] could not read " + authority->certsPath() + ": "));
  EXPECT_THAT(out, HasSubstr(" — treating the certificate as revoked\n"));
}

TEST_F(LedgerTest, IssuedLatestFirstAndRecordKeepsRevocation) {
  certTable t{{"a1", entry("alpha.example.com")}, {"b2", entry("beta.example.com")}};
  // b2 now ends on day 60 against day 30 for a1, so it must lead the list although its serial
  // sorts later.
  t["b2"].NotAfter = kNow.Add(kHour * 24 * 60);
  put(t);
  auto list = authority->Issued();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Serial, "b2");
  // An unrevoked entry still carries the three revocation fields here, empty or at the zero time,
  // unlike in certs.json, where they are omitted.
  EXPECT_THAT(base::ToJSON((*list)[1]), HasSubstr("\"reason\":\"\",\"revoked_at\":\"0001-01-01T00:00:00Z\",\"revoked_by\":\"\""));

  // Join, then renewal of the same machine: two entries; revoking the node
  // takes both; recording one again does not lift its revocation.
  auto key = PrivateKey::GenerateP256();
  auto req = requestFor(*key, "node7.example.com", "node", {}, {});
  ASSERT_TRUE(req);
  // From here on the authority follows real time instead of kNow for the certificates it signs.
  authority->clock = [] { return base::Time::Now().UTC(); };
  auto first = authority->sign(*req, base::Duration(kHour * 24), {ExtKeyUsage::ClientAuth}, "node", {});
  auto second = authority->sign(*req, base::Duration(kHour * 24), {ExtKeyUsage::ClientAuth}, "node", {});
  ASSERT_TRUE(first && second);
  auto revoked = authority->Revoke("node7", "", "", "retired", "ops", "");
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(revoked->size(), 2u);
  // Strictly ascending serials also prove that the two signings received different ones.
  EXPECT_LT((*revoked)[0].Serial, (*revoked)[1].Serial);
  // Recording takes the DER form of a certificate whose entry is already revoked; the entry must
  // keep its revocation, or recording it again would let a revoked certificate back in.
  ASSERT_TRUE(authority->record(*first));
  EXPECT_TRUE(authority->IsRevoked(Certificate::FromDER(*first)->SerialHex()).first);
}

}  // namespace
}  // namespace kelvra::ca
