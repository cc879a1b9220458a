// The certificate subsystem's registration.
#pragma once

namespace kelvra::ssl {

// The ssl.* operations, in their fixed order.
void registerSSL();
// The test CA anchor's reconcile step.
void registerSSLSteps();

}  // namespace kelvra::ssl
