/*
 * Holds the table of provider constructors and turns port openings into one sorted text form
 * without repeats. PortTokens cuts each spec with SplitSpec, builds the tokens and passes them to
 * SortPortTokens, which orders them by firstPort; PortSummary shortens that result for display.
 * The log classes either drop text or forward it to an operation context. The table is static and
 * has no lock, so a factory must not be swapped while another thread reads it.
 */
#include "firewall/provider.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/ascii.hpp"
#include "firewall/cpguard.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::firewall {
namespace {

class DiscardLog final : public Log {
 public:
  void Line(const std::string&) override {}
  void Warning(const std::string&) override {}
};

ProviderRow kProviders[] = {
    {"nftables", newNftProvider},
    {"cpguard", newCPGuardProvider},
};

constexpr int64_t kNoPort = 1073741824;

}  // namespace

Log& Discard() {
  static DiscardLog log;
  return log;
}

void CtxLog::Line(const std::string& text) {
  if (ctx_ && ctx_->Log) ctx_->Log(text);
}

void CtxLog::Warning(const std::string& text) {
  if (ctx_ && ctx_->Warn) ctx_->Warn(text);
}

std::span<const ProviderRow> firewallProviders() { return kProviders; }

// An unknown name changes nothing and gives null. A known row whose factory was null also gives
// null, so the result alone does not tell the two apart.
ProviderFactory setProviderFactory(std::string_view name, ProviderFactory make) {
  for (auto& row : kProviders)
    if (row.Name == name) return std::exchange(row.Make, make);
  return nullptr;
}

std::vector<std::string> SplitSpec(std::string_view spec) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = spec.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, so the last piece goes the same
    // way as the others: "80, ,443" gives "80" and "443".
    std::string_view piece = base::ascii::TrimSpace(spec.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return out;
}

int64_t firstPort(std::string_view token) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; i++) {
    int d = token[i] - '0';
    // The test comes before the multiplication because signed overflow is undefined. With n =
    // 922337203685477580 a next digit 7 still fits, while 8 lowers the limit to 922337203685477579
    // and ends in kNoPort.
    if (n > (INT64_MAX - d) / 10) return kNoPort;
    n = n * 10 + d;
  }
  return i == 0 ? kNoPort : n;
}

std::vector<std::string> SortPortTokens(const std::vector<std::string>& tokens) {
  std::vector<std::pair<int64_t, std::string>> keyed;
  keyed.reserve(tokens.size());
  for (const auto& t : tokens) keyed.emplace_back(firstPort(t), t);
  // Pairs compare by number, then by text, so "80/tcp" comes before "443/tcp" and "53/tcp" before
  // "53/udp".
  std::stable_sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [n, t] : keyed) out.push_back(std::move(t));
  return out;
}

std::vector<std::string> PortTokens(const std::vector<Port>& ports) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string token) {
    if (seen.insert(token).second) out.push_back(std::move(token));
  };
  for (const auto& p : ports) {
    std::string proto = base::ascii::ToLower(base::ascii::TrimSpace(p.Proto));
    if (proto.empty()) proto = "tcp";
    for (const auto& item : SplitSpec(p.Spec)) {
      // Only a From list with no items opens the port to everyone. A list holding nothing but
      // blanks yields no token at all, so it never widens into an open port.
      if (p.From.empty()) {
        add(item + "/" + proto);
        continue;
      }
      for (const auto& from : p.From)
        if (auto src = base::ascii::TrimSpace(from); !src.empty())
          add(base::Sprintf("%s/%s from %s", item, proto, src));
    }
  }
  return SortPortTokens(out);
}

std::string PortSummary(const std::vector<Port>& ports) {
  auto tokens = PortTokens(ports);
  if (tokens.empty()) return "no openings";
  std::string out;
  // Eight tokens show the first six and then "and 2 more".
  size_t shown = std::min<size_t>(tokens.size(), 6);
  for (size_t i = 0; i < shown; i++) {
    if (i) out += ", ";
    out += tokens[i];
  }
  if (tokens.size() > shown) out = base::Sprintf("%s and %d more", out, static_cast<int64_t>(tokens.size() - shown));
  return out;
}

}  // namespace kelvra::firewall
