// Signing and unsigning zones on whichever backend serves them, and the
// node-wide choice whether new zones are signed. After signing, the DS goes
// into a parent zone held here, or is printed for the registrar; unsigning
// a zone whose parent still serves a matching DS needs the zone's name as
// confirmation, because it takes the domain down for validating resolvers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::zone {

struct DNSSECKeyView {
  int64_t ID = 0;
  std::string KeyType;
  bool Active = false;
  std::string Algorithm;
  int64_t Bits = 0;
};
KV_RECORD(DNSSECKeyView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(KeyType, R"(json:"key_type")"),
          KV_FIELD(Active, R"(json:"active")"), KV_FIELD(Algorithm, R"(json:"algorithm")"),
          KV_FIELD(Bits, R"(json:"bits")"));

struct DNSSECStatus {
  std::string Zone;
  std::string Provider;
  bool Signed = false;
  std::string Status;
  std::string KeyManager;
  std::vector<DNSSECKeyView> Keys;
  std::vector<std::string> DS;
  std::string DelegatedFrom;

  std::string Text() const;
};
KV_RECORD(DNSSECStatus, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Provider, R"(json:"provider,omitempty")"),
          KV_FIELD(Signed, R"(json:"signed")"), KV_FIELD(Status, R"(json:"status,omitempty")"),
          KV_FIELD(KeyManager, R"(json:"key_manager,omitempty")"), KV_FIELD(Keys, R"(json:"keys,omitempty")"),
          KV_FIELD(DS, R"(json:"ds,omitempty")"), KV_FIELD(DelegatedFrom, R"(json:"delegated_from,omitempty")"));

struct DNSSECDefault {
  bool DNSSECDefaultOn = false;
  std::string Text() const;
};
KV_RECORD(DNSSECDefault, KV_FIELD(DNSSECDefaultOn, R"(json:"dnssec_default")"));

struct DNSSECShowParams {
  std::string Domain;
};
KV_RECORD(DNSSECShowParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Zone to inspect")"));

struct DNSSECParams {
  std::string Domain;
  bool NSEC = false;
};
KV_RECORD(DNSSECParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Zone to sign or unsign")"),
          KV_FIELD(NSEC, R"~(json:"nsec" cli:"nsec" doc:"Use NSEC instead of NSEC3 (allows zone walking)")~"));

struct DNSSECDisableParams {
  std::string Domain;
  std::string Confirm;
};
KV_RECORD(DNSSECDisableParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Zone to stop signing")"),
          KV_FIELD(Confirm,
                   R"(json:"confirm" cli:"confirm" doc:"The zone name, required when the parent carries a matching DS")"));

struct DNSSECDefaultParams {
  std::string State;
};
KV_RECORD(DNSSECDefaultParams, KV_FIELD(State, R"(json:"state" arg:"1" enum:"on,off,yes,no,true,false" doc:"Whether new zones are signed")"));

// The backend's signing state as the operations show it.
DNSSECStatus dnssecView(const dns::Provider& backend, const dns::DNSSECState& st);
// Whether `confirm` names the zone: surrounding blanks ignored, any letter
// case, no trailing dot.
bool confirmsZone(std::string_view confirm, std::string_view zone);
// The refusal of disable while the parent serves a matching DS.
std::string unsignRefusal(std::string_view zone, std::string_view parent);

base::Result<DNSSECStatus> dnssecShow(opreg::Ctx& ctx, const DNSSECShowParams& p);
base::Result<DNSSECStatus> dnssecEnable(opreg::Ctx& ctx, const DNSSECParams& p);
base::Result<DNSSECStatus> dnssecDisable(opreg::Ctx& ctx, const DNSSECDisableParams& p);
base::Result<DNSSECDefault> dnssecDefault(opreg::Ctx& ctx, const DNSSECDefaultParams& p);

// Registers show, enable, disable and default.
void registerDNSSEC();

}  // namespace kelvra::zone
