// Shortest round-trip text of a double in the layouts orvo writes.
// std::to_chars gives the digits; the layout is ours.
#pragma once

#include <string>

namespace orvo {

// The shortest decimal digits that read back as v, and the position of the
// decimal point: v = 0.d1d2d3... * 10^point. v must be finite; zero gives
// digits "0" and point 1.
struct FloatDigits {
    std::string digits;
    int point;
    bool neg;
};
FloatDigits ShortestDigits(double v);

// 'e' layout: "1.5e+06", "1e-07" (exponent of at least two digits).
std::string FormatFloatE(double v);
// 'f' layout: "1500000", "0.0000001".
std::string FormatFloatF(double v);
// 'g' layout: 'e' when the decimal exponent is below -4 or at least 6,
// else 'f': "123456", "1.234567e+06", "0.0001", "1e-05".
std::string FormatFloatG(double v);
// FormatFloatG appended to out, without allocating on its own; for hot
// encoders that write millions of numbers.
void AppendFloatG(std::string& out, double v);
// The number form of JSON: 'f' for 1e-6 <= |v| < 1e21, else 'e' with a
// one-digit negative exponent written without its leading zero ("1e-7").
// Not finite values have no JSON form; callers check first.
std::string FormatFloatJSON(double v);

}  // namespace orvo
