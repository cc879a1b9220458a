// Identifiers, type expressions and record texts of the generated client.
#include "apispec/gotypes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "apispec/goident.hpp"
#include "apispec/spec.hpp"
#include "base/list_record.hpp"
#include "base/duration.hpp"
#include "base/time.hpp"

namespace kelvra::apispec {
namespace {

// Words end at dots, underscores, hyphens, spaces and slashes. A word on the known list takes its
// fixed spelling, so "dns.zone.dnssec.set" gives DNS, Zone, DNSSEC, Set. Other words only have
// their first letter raised, which keeps the inner capital of "accountName" and leaves "ipv6" as
// "Ipv6". Input without a word still has to give a valid Go identifier, hence "X".
TEST(GoIdent, Words) {
  const std::pair<const char*, const char*> cases[] = {
      {"account.remove", "AccountRemove"},
      {"dns.zone.dnssec.set", "DNSZoneDNSSECSet"},
      {"cpu_percent", "CPUPercent"},
      {"memory_mb", "MemoryMB"},
      {"ipv6", "Ipv6"},
      {"accountName", "AccountName"},
      {"/._", "X"},
      {"", "X"},
      {"ip.ips-list", "IPIPsList"},
      {"web vhost/show", "WebVHostShow"},
      {"SSL_cert", "SSLCert"},
      {"acme.api.ca.cli.cn.db.dkim.dmarc.ftp.gb.html.http.id.json.kb.mx.os.php.ptr.sftp.smtp.soa.spf.ssh.tb.tls.ttl."
       "ui.uri.url.uuid.xml",
       "ACMEAPICACLICNDBDKIMDMARCFTPGBHTMLHTTPIDJSONKBMXOSPHPPTRSFTPSMTPSOASPFSSHTBTLSTTLUIURIURLUUIDXML"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(goIdent(in), want) << in;
}

struct Inner {
  std::string Name;
};
KV_RECORD(Inner, KV_FIELD(Name, R"(json:"name")"));

// Embedding is shown by the type's name alone: the expected Go text has the line "Inner", not the
// member name Base. Go's JSON encoder then puts Inner's "name" on the same level as "zone".
struct Wrapper {
  Inner Base;
  std::string Zone;
};
KV_RECORD(Wrapper, KV_EMBED(Base), KV_FIELD(Zone, R"(json:"zone")"));

// One member for each kind the generator has to map, and three for the naming rules at the end:
// Hidden is tagged "-" and left out, Untagged has no tag and takes its lower-cased name, and inner
// is left out although its tag names it, as its own name starts with a small letter.
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> Strings;
  std::map<std::string, int64_t> Counts;
  std::optional<int64_t> Maybe;
  std::shared_ptr<Inner> Ptr;
  Inner Rec;
  std::vector<Inner> Items;
  base::Time At;
  base::Duration Took;
  base::Any Anything;
  base::Error Err;
  Wrapper Wrapped;
  std::string Hidden, Untagged, inner;
};
KV_RECORD(AllKinds, KV_FIELD(B, R"(json:"b")"), KV_FIELD(I8, R"(json:"i8")"), KV_FIELD(I16, R"(json:"i16")"),
          KV_FIELD(I32, R"(json:"i32")"), KV_FIELD(I64, R"(json:"i64")"), KV_FIELD(U8, R"(json:"u8")"),
          KV_FIELD(U16, R"(json:"u16")"), KV_FIELD(U32, R"(json:"u32")"), KV_FIELD(U64, R"(json:"u64")"),
          KV_FIELD(F32, R"(json:"f32")"), KV_FIELD(F64, R"(json:"f64")"), KV_FIELD(S, R"(json:"s,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Strings, R"(json:"strings")"),
          KV_FIELD(Counts, R"(json:"counts")"), KV_FIELD(Maybe, R"(json:"maybe")"), KV_FIELD(Ptr, R"(json:"ptr")"),
          KV_FIELD(Rec, R"(json:"rec")"), KV_FIELD(Items, R"(json:"items")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Took, R"(json:"took_ns")"), KV_FIELD(Anything, R"(json:"anything")"),
          KV_FIELD(Err, R"(json:"err")"), KV_FIELD(Wrapped, R"(json:"wrapped")"), KV_FIELD(Hidden, R"(json:"-")"),
          KV_FIELD(Untagged, ""), KV_FIELD(inner, R"(json:"inner")"));

// Go field names come from the JSON name, not from the C++ member: Took with "took_ns" becomes
// TookNs, and Ptr with "ptr" becomes PTR.
TEST(GoTypes, EveryKind) {
  goGen gen;
  // The hint "XResult" does not show up in the answer, because the record has a name of its own.
  EXPECT_EQ(gen.typeName(base::TypeOf<AllKinds>(), "XResult"), "AllKinds");
  // Only AllKinds is collected before this call. Inner and Wrapper are met while its fields are
  // written and follow in that order, since Ptr refers to Inner before Wrapped refers to Wrapper.
  EXPECT_EQ(gen.renderCollected(),
            "// AllKinds mirrors apispec.AllKinds on the node.\n"
            "type AllKinds struct {\n"
            "\tB bool `json:\"b\"`\n"
            "\tI8 int8 `json:\"i8\"`\n"
            "\tI16 int16 `json:\"i16\"`\n"
            "\tI32 int32 `json:\"i32\"`\n"
            "\tI64 int64 `json:\"i64\"`\n"
            "\tU8 uint8 `json:\"u8\"`\n"
            "\tU16 uint16 `json:\"u16\"`\n"
            "\tU32 uint32 `json:\"u32\"`\n"
            "\tU64 uint64 `json:\"u64\"`\n"
            "\tF32 float32 `json:\"f32\"`\n"
            "\tF64 float64 `json:\"f64\"`\n"
            "\tS string `json:\"s,omitempty\"`\n"
            "\tBytes []byte `json:\"bytes\"`\n"
            "\tStrings []string `json:\"strings\"`\n"
            "\tCounts map[string]int64 `json:\"counts\"`\n"
            "\tMaybe *int64 `json:\"maybe\"`\n"
            "\tPTR *Inner `json:\"ptr\"`\n"
            "\tRec Inner `json:\"rec\"`\n"
            "\tItems []Inner `json:\"items\"`\n"
            "\tAt time.Time `json:\"at\"`\n"
            "\tTookNs int64 `json:\"took_ns\"`\n"
            "\tAnything any `json:\"anything\"`\n"
            "\tErr any `json:\"err\"`\n"
            "\tWrapped Wrapper `json:\"wrapped\"`\n"
            "\tUntagged string `json:\"untagged\"`\n"
            "}\n\n"
            "// Inner mirrors apispec.Inner on the node.\n"
            "type Inner struct {\n"
            "\tName string `json:\"name\"`\n"
            "}\n\n"
            "// Wrapper mirrors apispec.Wrapper on the node.\n"
            "type Wrapper struct {\n"
            "\tInner\n"
            "\tZone string `json:\"zone\"`\n"
            "}\n\n");
  // The At field is what brings in "time"; Took is a plain int64 and needs no import.
  EXPECT_EQ(gen.imports, (std::set<std::string>{"time"}));
  EXPECT_EQ(gen.typeName(base::TypeOf<Inner>(), "Other"), "Inner") << "collected once";
  // The first and the last match are at the same place, so Inner is declared once. Go rejects a
  // second declaration of a type, and rendering again must not add one.
  EXPECT_EQ(gen.renderCollected().find("type Inner struct"), gen.renderCollected().rfind("type Inner struct"));
}

// A list result with a text form of its own: on the wire, the list alone.
struct InnerList {
  // Optional here does not turn into a Go pointer: the record is typed "[]Inner", while the
  // optional integer in AllKinds becomes "*int64".
  std::optional<std::vector<Inner>> Views;
  std::string Text() const { return ""; }
};
KV_LIST_RECORD(InnerList, Views)

TEST(GoTypes, AListRecordIsItsList) {
  goGen gen;
  EXPECT_EQ(gen.typeName(base::TypeOf<InnerList>(), "ListResult"), "[]Inner");
  // The OpenAPI schema has to agree with the Go type, otherwise the client would decode another
  // shape than the document promises.
  EXPECT_EQ(resultSchema(base::TypeOf<InnerList>()).Type, "array");
  // Items is dereferenced on the next line, so a missing one must stop the test here.
  ASSERT_TRUE(resultSchema(base::TypeOf<InnerList>()).Items);
  EXPECT_EQ(resultSchema(base::TypeOf<InnerList>()).Items->Properties.count("name"), 1u);
}

TEST(GoTypes, NoTimeNoImport) {
  goGen gen;
  gen.typeName(base::TypeOf<std::vector<Inner>>(), "ListResult");
  // Go refuses to compile a file with an unused import, so "time" may be listed only when a type
  // needs it.
  EXPECT_TRUE(gen.imports.empty());
}

// Hand-made descriptors: records of one name in different modules.
base::TypeDesc record(std::string name, std::string module) {
  // The descriptor has no fields, as only its name and module matter for naming. goGen keys its
  // maps by descriptor address, so each one must be a separate object that stays alive as long as
  // the generator uses it.
  base::TypeDesc t;
  t.kind = base::Kind::Record;
  t.name = std::move(name);
  t.module = std::move(module);
  return t;
}

TEST(GoTypes, NameClashesTakeThePrefixThenACounter) {
  goGen gen;
  // b, c and d have equal contents but different addresses, so they count as three record types.
  const base::TypeDesc a = record("Account", "state"), b = record("Account", "web"), c = record("Account", "web"),
                       d = record("Account", "web"), e = record("WebAccount", "web");
  EXPECT_EQ(gen.registerStruct(&a, "h"), "Account");
  EXPECT_EQ(gen.registerStruct(&b, "h"), "WebAccount");
  EXPECT_EQ(gen.registerStruct(&c, "h"), "WebAccount2");
  // The counter is appended to the last name tried: WebAccount is taken, WebAccount2 is taken, so
  // 3 is added to that and gives WebAccount23, not WebAccount3.
  EXPECT_EQ(gen.registerStruct(&d, "h"), "WebAccount23");
  // The plain name WebAccount already belongs to b, so the module prefix is put before it even
  // though the name starts with the same word.
  EXPECT_EQ(gen.registerStruct(&e, "h"), "WebWebAccount");
  EXPECT_EQ(gen.registerStruct(&b, "h"), "WebAccount") << "first come keeps its name";
  // The comment line gives the record's name on the node, web.Account, which is how a reader tells
  // the numbered Go types apart.
  EXPECT_NE(gen.renderCollected().find("// WebAccount2 mirrors web.Account on the node.\n"), std::string::npos);
}

// The module ends up in generated names and comments, so an absolute and a relative path to the
// same header must give the same one. A path without a folder gives an empty module.
TEST(GoTypes, ModuleOfARecordIsItsFolder) {
  EXPECT_EQ(base::TypeOf<Inner>()->module, "apispec");
  EXPECT_EQ(base::TypeOf<base::Time>()->module, "");
  EXPECT_EQ(base::detail::ModuleOf("/work/x/src/web/domain.hpp"), "web");
  EXPECT_EQ(base::detail::ModuleOf("../src/web/domain.hpp"), "web");
  EXPECT_EQ(base::detail::ModuleOf("domain.hpp"), "");
}

struct AccountAddParams {
  std::string Account, Type, Password, Note;
  int64_t CPU = 0;
};
// Account is required through its argument position and Note through its required tag. The other
// three are optional, with or without a default.
KV_RECORD(AccountAddParams, KV_FIELD(Account, R"(json:"account" arg:"1" doc:"Account name")"),
          KV_FIELD(Type, R"(json:"type" cli:"type" enum:"user,reseller,admin" default:"user" doc:"Account type")"),
          KV_FIELD(CPU, R"(json:"cpu_percent" cli:"cpu")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" secret:"true" default:"" doc:"Its password")"),
          KV_FIELD(Note, R"(json:"note" cli:"note" required:"true")"));

TEST(GoTypes, ParameterRecord) {
  auto fields = opreg::Fields(base::TypeOf<AccountAddParams>());
  ASSERT_TRUE(fields) << fields.error().Message();
  goGen gen;
  EXPECT_EQ(gen.paramsStruct("AccountAdd", *fields), "AccountAddParams");
  // Required fields are plain values; optional ones are pointers with omitempty, so a nil pointer
  // is left out while a pointer to an empty string is still sent. The empty default of Password
  // adds no "default" text, and CPU, which has no doc, gets no comment line.
  EXPECT_EQ(gen.params.at("AccountAdd"),
            "// AccountAddParams are the parameters of the AccountAdd operation.\n"
            "type AccountAddParams struct {\n"
            "\t// Account name\n"
            "\tAccount string `json:\"account\"`\n"
            "\t// Account type; one of: user, reseller, admin; default user\n"
            "\tType *string `json:\"type,omitempty\"`\n"
            "\tCPUPercent *int `json:\"cpu_percent,omitempty\"`\n"
            "\t// Its password; SECRET: never log this value\n"
            "\tPassword *string `json:\"password,omitempty\"`\n"
            "\tNote string `json:\"note\"`\n"
            "}\n\n");
  // An operation without fields gets neither a type name nor an entry in params.
  EXPECT_EQ(gen.paramsStruct("Nothing", {}), "");
  EXPECT_FALSE(gen.params.contains("Nothing"));
}

}  // namespace
}  // namespace kelvra::apispec
