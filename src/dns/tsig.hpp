// TSIG keys of zone transfers: sealed in the TSIG store, installed in the
// local PowerDNS server, bound to registered peers by name. The operations
// dns.tsig.set/list/remove and the reconcile step that puts every stored
// key into the server.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "dns/api.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"

namespace kelvra::dns {

struct DNSTSIGView {
  std::string Name;
  std::string Algorithm;
  std::string Fingerprint;
  std::string Peer;
  std::string CreatedAt;
  std::vector<std::string> InUse;
  std::string Text() const;
};
KV_RECORD(DNSTSIGView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Algorithm, R"(json:"algorithm")"),
          KV_FIELD(Fingerprint, R"(json:"fingerprint")"), KV_FIELD(Peer, R"(json:"peer,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(InUse, R"(json:"in_use,omitempty")"));

struct DNSTSIGList : std::vector<DNSTSIGView> {
  std::string Text() const;
};

}  // namespace kelvra::dns

KV_LIST(kelvra::dns::DNSTSIGList, "DNSTSIGList")

namespace kelvra::dns {

struct DNSTSIGSetParams {
  std::string Name;
  std::string Secret;
  std::string Algorithm;
  bool Generate = false;
  bool SecretStdin = false;
  std::string Peer;
};
KV_RECORD(DNSTSIGSetParams,
          KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Key name; one per nameserver, e.g. ns2-example-net")~"),
          KV_FIELD(Secret, R"~(json:"secret,omitempty" cli:"-" secret:"true" doc:"Base64 key material; leave out with --generate")~"),
          KV_FIELD(Algorithm, R"~(json:"algorithm,omitempty" cli:"algorithm" doc:"TSIG algorithm (default hmac-sha256)")~"),
          KV_FIELD(Generate, R"~(json:"generate,omitempty" cli:"generate" doc:"Generate the material on this node instead of supplying it")~"),
          KV_FIELD(SecretStdin, R"~(json:"secret_stdin,omitempty" cli:"secret-stdin" stdin:"secret" doc:"Read the base64 key material from stdin")~"),
          KV_FIELD(Peer, R"~(json:"peer,omitempty" cli:"peer" doc:"The nameserver this key belongs to, recorded for the operator")~"));

struct DNSTSIGListParams {};
KV_RECORD(DNSTSIGListParams);

struct DNSTSIGRemoveParams {
  std::string Name;
};
KV_RECORD(DNSTSIGRemoveParams, KV_FIELD(Name, R"(json:"name" arg:"1" doc:"Key name")"));

// "secondary <host>" for each secondary using the key (case ignored), then
// "primary <host>" for each such primary.
std::vector<std::string> tsigUsers(const state::DNSState& st, std::string_view name);

// Every stored key present in the server with the stored material. An empty
// store asks the server nothing; keys only the server holds are left alone.
base::Error reconcileTSIGKeys(const opreg::Ctx& ctx, const pdnsClient& client);

base::Result<DNSTSIGView> dnsTSIGSet(opreg::Ctx& ctx, const DNSTSIGSetParams& p);
base::Result<DNSTSIGList> dnsTSIGList(opreg::Ctx& ctx, const DNSTSIGListParams& p);
base::Result<DNSTSIGView> dnsTSIGRemove(opreg::Ctx& ctx, const DNSTSIGRemoveParams& p);

// dns.tsig.set, dns.tsig.list, dns.tsig.remove.
void registerDNSTSIG();

}  // namespace kelvra::dns
