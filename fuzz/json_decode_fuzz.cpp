// JSON bodies on arbitrary input: parsing and decoding into records never
// crash, whatever decodes is written so that it reads back as the same
// record, and a text decoded straight (UnmarshalJSON) gives what its tree
// gives (the same success, error and record; a malformed text changes
// nothing).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ca/certs.hpp"
#include "ca/join.hpp"
#include "ca/token.hpp"
#include "state/security_ledger.hpp"

namespace {

using namespace kelvra;

// A body of every field kind the binder meets.
struct Body {
  std::string Name;
  int64_t Count = 0;
  uint32_t Port = 0;
  double Ratio = 0;
  bool Force = false;
  std::vector<std::string> Names;
  std::map<std::string, int64_t> Limits;
  std::optional<std::string> Note;
  base::Duration Timeout;
  base::Time At;
};
KV_RECORD(Body, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Count, R"(json:"count")"),
          KV_FIELD(Port, R"(json:"port")"), KV_FIELD(Ratio, R"(json:"ratio")"), KV_FIELD(Force, R"(json:"force")"),
          KV_FIELD(Names, R"(json:"names")"), KV_FIELD(Limits, R"(json:"limits")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"), KV_FIELD(Timeout, R"(json:"timeout")"),
          KV_FIELD(At, R"(json:"at")"));

template <class T>
void RoundTrip(const base::Node& node) {
  T rec{};
  if (!base::DecodeJSON(node, &rec, base::TypeOf<T>())) return;
  auto out = base::TryMarshalJSON(base::RefOf(rec));
  if (!out) return;  // NaN and the like are refused, not written
  T back{};
  if (!base::UnmarshalJSON(*out, back)) std::abort();  // we wrote something we cannot read
  if (base::ToJSON(back) != *out) std::abort();       // not the same record
}

// UnmarshalJSON against ParseJSON and DecodeJSON of the same text.
template <class T>
void BothWays(std::string_view text, const base::Result<base::Node>& node) {
  T direct{}, tree{};
  auto got = base::UnmarshalJSON(text, direct);
  if (!node) {
    if (got || got.error().Message() != node.error().Message()) std::abort();
    if (base::ToJSON(direct) != base::ToJSON(T{})) std::abort();  // a malformed text changed the record
    return;
  }
  auto want = base::DecodeJSON(*node, &tree, base::TypeOf<T>());
  if (bool(got) != bool(want)) std::abort();
  if (!got && got.error().Message() != want.error().Message()) std::abort();
  if (base::ToJSON(direct) != base::ToJSON(tree)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = base::ParseJSON(text);
  BothWays<Body>(text, node);
  BothWays<ca::certTable>(text, node);
  BothWays<state::SecurityLedger>(text, node);
  if (!node) return 0;
  // A parsed document is written and parsed again.
  if (!base::ParseJSON(base::WriteJSON(*node))) std::abort();
  RoundTrip<Body>(*node);
  RoundTrip<ca::JoinRequest>(*node);
  RoundTrip<ca::tokenTable>(*node);
  RoundTrip<ca::certTable>(*node);
  RoundTrip<state::SecurityLedger>(*node);
  return 0;
}
