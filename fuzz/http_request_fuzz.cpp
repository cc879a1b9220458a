// Raw bytes as one or more HTTP requests on one connection, served the way
// the daemons serve them (conn_fuzz.hpp): head framing and parsing, query
// decoding, body reading, draining, parameter binding and the operation
// routes, and every fault of the engine's own handling.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/handler.hpp"
#include "conn_fuzz.hpp"
#include "http/server.hpp"
#include "opreg/registry.hpp"

namespace {

struct Params {
  std::string Name;
  int64_t Count = 0;
  bool Force = false;
  std::string Kind;
};
KV_RECORD(Params, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Count, R"(json:"count")"),
          KV_FIELD(Force, R"(json:"force")"), KV_FIELD(Kind, R"(json:"kind" enum:"a,b")"));

struct Out {
  std::string Name;
};
KV_RECORD(Out, KV_FIELD(Name, R"(json:"name")"));

kelvra::base::Result<Out> echo(kelvra::opreg::Ctx&, const Params& p) { return Out{p.Name}; }

const kelvra::http::Router& router() {
  static kelvra::api::Handler h;
  static auto* r = [] {
    using kelvra::opreg::Op;
    kelvra::opreg::Register<Params, Out>({.Name = "fuzz.get", .Summary = "s", .Method = "GET", .Path = "/v1/fuzz/{name}"}, echo);
    kelvra::opreg::Register<Params, Out>({.Name = "fuzz.post", .Summary = "s", .Method = "POST", .Path = "/v1/fuzz/{name}"}, echo);
    return h.Mux()->release();
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kelvra::http::Handler handler = router().AsHandler();
  (void)kelvra::fuzzing::ServeBytes(handler, data, size);
  // The body alone, as the binder reads it.
  (void)kelvra::api::bodyObject(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
