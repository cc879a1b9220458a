// Wires the mail security subsystem to the subsystems built on it.
#pragma once

namespace kelvra::app {

// The MX hosts of the mail routing, the web applications' certificate test
// and switch, the web server's listen addresses for the MTA-STS hosts, and the
// zone publication of the mail records; the mail door's weighing of a
// party's queued mail.
void registerMailSecHooks();

}  // namespace kelvra::app
