// Test-only: the source bed of the live-migration suite (source_bed_setup.hpp)
// beside the shared bed, which plays the node.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "livemig/source_bed_setup.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::livemig {

// Inside the node: a shell script that must succeed; its standard output.
inline std::string nodeSh(const std::string& script) {
  sys::Completed r = testing::ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.err.Message() << r.errout;
  return r.out;
}

// The source bed, booted, linked to the node (the shared bed) and set up on
// first use; powered off at exit.
inline testing::Bed& SourceBed() {
  static std::unique_ptr<testing::Bed> source = [] {
    auto b = std::make_unique<testing::Bed>("bookworm");
    testing::LinkBeds(*b, testing::Bed::Shared(), "192.0.2.1/24", "192.0.2.2/24");
    setUpSource(*b);
    return b;
  }();
  return *source;
}

// True inside the node; outside, makes sure the source is up and runs the
// current test in the node (see InBed).
inline bool OnLinkedNode() {
  if (!std::getenv("KELVRA_IN_BED")) SourceBed();
  return testing::InBed();
}

}  // namespace kelvra::livemig
