// The website operations' include; the functions live in zone_life.hpp.
#pragma once

#include "zone/zone_life.hpp"
