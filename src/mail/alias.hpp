// Aliases, forwarders and catch-alls: rows of the mail database's `aliases`
// table, one per source and destination. Postfix looks the table up on every
// delivery, so a change here takes effect at once: no reconcile runs and no
// file is rendered.
//
// A row's kind says what its destination was when it was written: "alias"
// for a mailbox of this node, "forward" for anything else. A source of
// "@domain" is the domain's catch-all.
//
// add and remove hold the node write lock, so the read of a source's
// destinations and the write after it never interleave with another
// change; list reads without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

struct AliasView {
  std::string Source;
  std::string Destination;
  std::string Kind;
  std::string State;
  std::vector<std::string> Destinations;
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};
KV_RECORD(AliasView, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Destination, R"(json:"destination")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Destinations, R"(json:"destinations,omitempty")"), KV_FIELD(Added, R"(json:"added,omitempty")"),
          KV_FIELD(Removed, R"(json:"removed,omitempty")"));

struct AliasList {
  std::vector<AliasView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(AliasList, Views)

struct AliasListParams {
  std::string Domain;
};
KV_RECORD(AliasListParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Show only this domain")"));

struct AliasAddParams {
  std::string Source;
  std::string Destination;
  std::string Destinations;
  bool Replace = false;
};
KV_RECORD(AliasAddParams,
          KV_FIELD(Source, R"t(json:"source" arg:"1" doc:"Alias address (user@domain) or @domain for a catch-all")t"),
          KV_FIELD(Destination, R"(json:"destination" arg:"2" default:"" doc:"Where the mail goes")"),
          KV_FIELD(Destinations, R"(json:"destinations" cli:"to" repeat:"true" )"
                                 R"(doc:"More destinations; repeat --to or comma-separate")"),
          KV_FIELD(Replace, R"(json:"replace" cli:"replace" doc:"Make these the only destinations of this source")"));

struct AliasRemoveParams {
  std::string Source;
  std::string Destination;
};
KV_RECORD(AliasRemoveParams, KV_FIELD(Source, R"(json:"source" arg:"1" doc:"Alias address to remove")"),
          KV_FIELD(Destination, R"(json:"destination" arg:"2" default:"" )"
                                R"(doc:"Remove only this destination; omit to remove them all")"));

// The destinations wanted for a source, lower-cased, each once, in the order
// first seen, and the problems found (all of them, one text each).
struct WantedDestinations {
  std::vector<std::string> wanted;
  std::vector<std::string> problems;
};
WantedDestinations aliasWanted(std::string_view source, std::string_view destination, std::string_view destinations);

// A text fit to quote back: trimmed, control characters as blanks, cut to
// 120 bytes followed by "…".
std::string echoable(std::string_view text);
// "alias" when the destination is a mailbox of this node, else "forward"
// (also when the database cannot say).
std::string aliasKind(std::string_view destination);
// "+new -old (final, list)", or "final, list (unchanged)".
std::string aliasDiffText(const std::vector<std::string>& added, const std::vector<std::string>& removed,
                          const std::vector<std::string>& final);

base::Result<AliasList> aliasList(opreg::Ctx& ctx, const AliasListParams& p);
base::Result<AliasView> aliasAdd(opreg::Ctx& ctx, const AliasAddParams& p);
base::Result<AliasView> aliasRemove(opreg::Ctx& ctx, const AliasRemoveParams& p);

}  // namespace kelvra::mail
