// The doctor's checks that read other subsystems, put into their slots of
// advisor::doctorHooks() at start-up.
#pragma once

namespace kelvra::health {

void registerDoctorRows();

}  // namespace kelvra::health
