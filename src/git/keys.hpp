// Deploy keys: SSH key pairs of an account, generated in its home by the
// worker (.kelvra-git/keys/<label>, no pass phrase), recorded in the
// registry by label; the public half is handed back for the code host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/registry.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

struct GitKeyAddParams {
  std::string Account;
  std::string Label;
  std::string Comment;
};
KV_RECORD(GitKeyAddParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Label, R"~(json:"label" arg:"1" doc:"a name for the key")~"),
          KV_FIELD(Comment, R"~(json:"comment,omitempty" cli:"comment" doc:"the comment in the public key line")~"));

struct GitKeyRemoveParams {
  std::string Account;
  std::string Label;
  bool Confirm = false;
};
KV_RECORD(GitKeyRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Label, R"~(json:"label" arg:"1" doc:"the key's name")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"required: repositories using it stop authenticating")~"));

struct GitKeyView {
  std::string Label;
  std::string Public;
  std::string Fingerprint;
  std::string Type;
  std::string Comment;
  std::string CreatedAt;
  std::vector<std::string> UsedBy;  // never null
  bool Present = false;
};
KV_RECORD(GitKeyView, KV_FIELD(Label, R"(json:"label")"), KV_FIELD(Public, R"(json:"public")"),
          KV_FIELD(Fingerprint, R"(json:"fingerprint,omitempty")"), KV_FIELD(Type, R"(json:"type,omitempty")"),
          KV_FIELD(Comment, R"(json:"comment,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"),
          KV_FIELD(UsedBy, R"(json:"used_by")"), KV_FIELD(Present, R"(json:"present")"));

struct GitKeyCreated {
  std::string Account;
  GitKeyView Key;
  std::string Message;
};
KV_RECORD(GitKeyCreated, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Key, R"(json:"key")"),
          KV_FIELD(Message, R"(json:"message")"));

// An account holds at most this many deploy keys.
inline constexpr size_t kMaxDeployKeys = 25;

// Whether a deploy key or access token label has the one label form.
bool gitLabelOK(std::string_view label);

base::Result<GitKeyCreated> gitKeyAdd(opreg::Ctx& ctx, const GitKeyAddParams& p);
base::Result<GitChanged> gitKeyRemove(opreg::Ctx& ctx, const GitKeyRemoveParams& p);
GitKeyView gitKeyView(const GitRegistry& reg, const GitKey& key);
// An empty label passes; otherwise the account must have the key (field key).
base::Error gitResolveKey(const GitRegistry& reg, std::string_view account, std::string_view label);

}  // namespace kelvra::git
