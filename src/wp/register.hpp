#pragma once

namespace kelvra::wp {

// wp.list. The WordPress recipe adds wp.install (registerWPInstall) once its
// installer fills the InstallVia slot.
void registerWordPress();
void registerWPInstall();
// The vulnerability matcher for the advisor.
void registerAdvisorHooks();

}  // namespace kelvra::wp
