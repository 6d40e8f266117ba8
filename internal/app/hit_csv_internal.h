// The hit CSV's field and row forms, for the log and its tests.
#pragma once

#include <string>

#include "internal/base/time.h"
#include "internal/match/engine.h"

namespace cw::app {

// A field of the hit CSV, quoted where needed: a comma, a double quote, a
// carriage return or a line feed inside, or white space in front.
std::string csvField(const std::string& s);
// The CSV's time form: local date and time with milliseconds.
std::string csvTime(SysTime t);
// One hit's row, with its line feed.
std::string hitCSVRow(const match::Event& e);

}  // namespace cw::app
