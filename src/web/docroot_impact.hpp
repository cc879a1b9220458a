// What moving a website's document root would touch, worked out before the
// move: the names whose configuration is written again, sibling websites of
// the account, registered installations and protected folders that follow
// or stay behind, and whether the new directory holds an index file.
//
// Computing the impact reads the records and the file system, writes
// nothing and never fails: a record that cannot be read only leaves its
// notes out.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::web {

struct DocrootNote {
  std::string Kind;   // deploy, vhost, alias, subdomain, content, wordpress, app, protected, ssl, backup
  std::string Level;  // "info" or "warn"
  std::string Subject;
  std::string Message;
};
KV_RECORD(DocrootNote, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Level, R"(json:"level")"),
          KV_FIELD(Subject, R"(json:"subject,omitempty")"), KV_FIELD(Message, R"(json:"message")"));

struct DocrootImpact {
  std::string Domain;
  std::string Account;
  std::string From;
  std::string To;
  bool Same = false;
  bool ToDefault = false;
  std::string Symlink;
  std::string Webserver;
  std::vector<std::string> ServerNames;
  std::vector<DocrootNote> Notes;
  std::string Text() const;
};
KV_RECORD(DocrootImpact, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"), KV_FIELD(Same, R"(json:"same")"),
          KV_FIELD(ToDefault, R"(json:"to_default")"), KV_FIELD(Symlink, R"(json:"symlink,omitempty")"),
          KV_FIELD(Webserver, R"(json:"webserver,omitempty")"),
          KV_FIELD(ServerNames, R"(json:"server_names,omitempty")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

DocrootImpact docrootImpact(const state::NodeState& node, const state::Domain& site, const std::string& to,
                            bool toDefault);

// The note on one registered installation at `rel` below the document root
// (empty: the root itself), judged by whether `present` finds it at the new
// place.
DocrootNote docrootRegistrationNote(const std::string& kind, const std::string& label, const std::string& rel,
                                    const std::string& from, const std::function<bool(const std::string&)>& present,
                                    const std::string& to);

// Whether the directory lacks an index file, and whether that could be told
// (it cannot when the directory does not open, or when 5001 names hold none).
std::pair<bool, bool> docrootLooksEmpty(const std::string& dir);

}  // namespace kelvra::web
