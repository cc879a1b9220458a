// Linked into the test programs of modules below this one that load a
// database as kelvctl does (the engine switch's steps in the database
// server's bed): the archive module registers its restricted loader there
// at start-up, as kelvctl's registration does, so those programs include
// nothing of this module.
#include "archive/safeguards.hpp"

namespace {
const bool registered = (kelvra::archive::registerLimitedLoad(), true);
}  // namespace
