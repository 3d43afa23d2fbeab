// float_text: the shortest round-trip digits from std::to_chars, laid out by
// Python's rule: positional while the decimal exponent lies in [-4, 16),
// scientific (at least two exponent digits) outside it, and ".0" after a
// positional integer.
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zentrova {

namespace {

struct Decimal {
    std::string digits;  // without leading or trailing zeros, at least one
    int exponent = 0;    // the value is d.ddd x 10^exponent
};

Decimal shortest_decimal(double magnitude) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), magnitude, std::chars_format::scientific);
    const std::string_view written(text, static_cast<std::size_t>(end - text));
    const std::size_t e = written.find('e');
    Decimal decimal;
    for (const char c : written.substr(0, e)) {
        if (c != '.') decimal.digits.push_back(c);
    }
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
    decimal.exponent = std::atoi(std::string(written.substr(e + 1)).c_str());
    return decimal;
}

std::string positional(const Decimal& d) {
    const int point = d.exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(d.digits.size());
    if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
    if (point >= count) return d.digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    return d.digits.substr(0, static_cast<std::size_t>(point)) + "." + d.digits.substr(static_cast<std::size_t>(point));
}

std::string scientific(const Decimal& d) {
    std::string mantissa = d.digits.substr(0, 1);
    if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
    const int size = std::abs(d.exponent);
    const std::string exponent = (size < 10 ? "0" : "") + std::to_string(size);
    return mantissa + (d.exponent < 0 ? "e-" : "e+") + exponent;
}

}  // namespace

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (std::isinf(value)) return sign + "inf";
    if (value == 0.0) return sign + "0.0";
    const Decimal decimal = shortest_decimal(std::fabs(value));
    const bool in_positional_range = decimal.exponent >= -4 && decimal.exponent < 16;
    return sign + (in_positional_range ? positional(decimal) : scientific(decimal));
}

}  // namespace zentrova
