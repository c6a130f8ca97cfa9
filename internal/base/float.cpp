/*
 * Turns a double into its shortest round-trip digits and lays these out in exponent or plain form.
 * The Format functions take non-finite values out first, then pass the digits and point position
 * from ShortestDigits to layoutE or layoutF. AppendFloatG repeats the whole path on stack buffers,
 * so a change to the digits or to either layout must be made there as well.
 */
#include "base/float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvo {

FloatDigits ShortestDigits(double v) {
    FloatDigits d{"0", 1, std::signbit(v)};
    if (v == 0) return d;
    char buf[64];
    // The sign is kept in neg, so only the magnitude is printed. 1500000 gives "1.5e+06", hence
    // digits "15", exponent 6 and point 7.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::atoi(s.c_str() + e + 1);
    d.digits.clear();
    for (char c : mant)
        if (c != '.') d.digits += c;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.point = exp + 1;
    return d;
}

namespace {

std::string special(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
}

std::string layoutE(const FloatDigits& d) {
    std::string out = d.neg ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1, std::string::npos);
    }
    // One digit stands before the point here, so the exponent is one less than d.point: 1e-7 has
    // digits "1" and point -6, which gives "1e-07".
    int exp = d.digits == "0" ? 0 : d.point - 1;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    if (exp < 10) out += '0';
    out += std::to_string(exp);
    return out;
}

// Positions outside the digits are filled with zeros on both sides. Digits "15" with point 7 give
// "1500000" and no fraction. With point -2, prec is 4 and j runs from -2 to 1, which gives
// "0.0015".
std::string layoutF(const FloatDigits& d) {
    std::string out = d.neg ? "-" : "";
    const int nd = static_cast<int>(d.digits.size());
    if (d.point > 0) {
        for (int i = 0; i < d.point; i++) out += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
    } else {
        out += '0';
    }
    int prec = nd - d.point;
    if (prec > 0) {
        out += '.';
        for (int i = 1; i <= prec; i++) {
            int j = d.point + i - 1;
            out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
        }
    }
    return out;
}

}  // namespace

std::string FormatFloatE(double v) {
    if (!std::isfinite(v)) return special(v);
    return layoutE(ShortestDigits(v));
}

std::string FormatFloatF(double v) {
    if (!std::isfinite(v)) return special(v);
    return layoutF(ShortestDigits(v));
}

std::string FormatFloatG(double v) {
    if (!std::isfinite(v)) return special(v);
    FloatDigits d = ShortestDigits(v);
    int exp = d.point - 1;
    // 123456 has exponent 5 and stays plain; 1234567 has exponent 6 and becomes "1.234567e+06".
    if (exp < -4 || exp >= 6) return layoutE(d);
    return layoutF(d);
}

void AppendFloatG(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += special(v);
        return;
    }
    const bool neg = std::signbit(v);
    if (v == 0) {
        out += neg ? "-0" : "0";
        return;
    }
    // The shortest digits, as ShortestDigits finds them, on the stack.
    char buf[64];
    // A double needs at most 17 shortest digits, so digits has room, and so does o below: the
    // thresholds keep the plain layout from adding more than a few zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    char digits[32];
    int nd = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; p++)
        if (*p != '.') digits[nd++] = *p;
    while (nd > 1 && digits[nd - 1] == '0') nd--;
    int exp = 0;
    bool expNeg = false;
    // The first p++ steps over the 'e'; a '+' matches neither test and is passed by.
    for (p++; p < r.ptr; p++) {
        if (*p == '-') expNeg = true;
        if (*p >= '0' && *p <= '9') exp = exp * 10 + (*p - '0');
    }
    if (expNeg) exp = -exp;

    char o[64];
    int n = 0;
    if (neg) o[n++] = '-';
    if (exp < -4 || exp >= 6) {
        o[n++] = digits[0];
        if (nd > 1) {
            o[n++] = '.';
            for (int i = 1; i < nd; i++) o[n++] = digits[i];
        }
        o[n++] = 'e';
        o[n++] = exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        // Exponents reach three digits, as in 5e-324; smaller ones are padded to two, so 7 is
        // written "07".
        if (a >= 100) o[n++] = static_cast<char>('0' + a / 100);
        o[n++] = static_cast<char>('0' + a / 10 % 10);
        o[n++] = static_cast<char>('0' + a % 10);
    } else {
        const int point = exp + 1;
        if (point > 0) {
            for (int i = 0; i < point; i++) o[n++] = i < nd ? digits[i] : '0';
        } else {
            o[n++] = '0';
        }
        if (nd > point) {
            o[n++] = '.';
            // For 0.0015 point is -2, so i = -2 and -1 write the zeros ahead of the digits.
            for (int i = point; i < nd; i++) o[n++] = i >= 0 ? digits[i] : '0';
        }
    }
    out.append(o, static_cast<size_t>(n));
}

std::string FormatFloatJSON(double v) {
    if (!std::isfinite(v)) return special(v);
    double a = std::fabs(v);
    // Zero is below the lower bound too, but must stay "0" or "-0" in plain form.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string s = layoutE(ShortestDigits(v));
        size_t n = s.size();
        // In "1e-07" the 'e' is fourth from the end and a '0' follows the sign, so that zero goes,
        // leaving "1e-7". "1e-10" has no such zero and is kept.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
        return s;
    }
    return layoutF(ShortestDigits(v));
}

}  // namespace orvo
