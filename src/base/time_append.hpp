// A time's text appended to a buffer, for writers that build one long text
// (the JSON writer): the bytes of Time::RFC3339Nano(), without a string of
// their own for each time.
#pragma once

#include <string>

namespace kelvra::base {

class Time;

void AppendRFC3339Nano(std::string& out, const Time& t);

}  // namespace kelvra::base
