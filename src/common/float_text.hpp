// Doubles in messages, spelt as Python's repr spells them (the shortest text
// that reads back to the same value: 22050.0, 1e-09, 1e+307, nan, -inf), so
// that an error quotes a value the way the caller wrote it.
#pragma once

#include <string>

namespace zentrova {

std::string float_text(double value);

}  // namespace zentrova
