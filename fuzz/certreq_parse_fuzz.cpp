// Certificate requests on arbitrary input, as PEM and as DER: parsing,
// signature checks and name extraction never crash.
#include <cstdint>
#include <string_view>

#include "ca/openssl.hpp"

namespace {

void Inspect(const kelvra::ca::CertRequest& req) {
  (void)req.VerifySignature();
  (void)req.GetNames();
  (void)req.PublicKey();
  (void)req.DER();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvra::ca::CertRequest;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = CertRequest::FromPEM(text)) Inspect(*req);
  if (auto req = CertRequest::FromDER(text)) Inspect(*req);
  (void)kelvra::ca::DecodeAllPEM(text);
  return 0;
}
