// The text form of a 32-bit float in message text forms.
//
// The digits are the shortest that read back as the same float (so the float
// nearest 1234.5678 is 1234.5677); of those, the nearest to its exact value,
// and of two equally near the one farther from zero (2069.15625 is
// 2069.1563). Zero and magnitudes from 1e-4 up to but not
// including 1e16 are written plainly with at least one digit after the point
// (0.0, -0.0, 90.0, 0.0001); all others in exponent form (1e16, 2.5e-5,
// -1.2345e20). Both limits are themselves floats. NaN is "NaN", infinities
// "inf" and "-inf"; no "+" is ever written.
#pragma once

#include <cstddef>

namespace kiln {

// Room any float's form fits in: sign, 16 integer digits, point, one digit.
inline constexpr std::size_t kMaxFloatText = 24;

// Writes the form of `value` at `out`, which has room for kMaxFloatText
// characters; returns the end of what it wrote.
char* format_float(char* out, float value);

}  // namespace kiln
