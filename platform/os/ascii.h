// ASCII text as protocols and stored records write it: case-insensitive comparison and bounded
// decimal numbers. Independent of the locale; header only, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when `a` and `b` are equal without regard to ASCII letter case.
constexpr bool equals_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// True when `text` starts with `prefix` without regard to ASCII letter case.
constexpr bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_no_case(text.substr(0, prefix.size()), prefix);
}

// True when `text` holds a space, a control byte or DEL: what a URL, a host name or a token
// may not carry as it is.
constexpr bool has_space_or_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// `text` without its leading white space.
constexpr std::string_view skip_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

// The decimal digits at the start of a text: no sign, no white space.
struct Decimal {
  std::int64_t value = 0;  // the digits' value; `limit` when they exceed it
  std::size_t length = 0;  // how many digits were read (all of them, also past an overflow)
  bool overflow = false;   // the digits' value is greater than `limit`
};

// Reads the digits at the start of `text` up to the first other character. `limit` must not be
// negative.
constexpr Decimal read_decimal(std::string_view text, std::int64_t limit) {
  Decimal d;
  for (; d.length < text.size() && is_digit(text[d.length]); ++d.length) {
    if (d.overflow) continue;
    const int digit = text[d.length] - '0';
    if (d.value > limit / 10 || d.value * 10 > limit - digit) {
      d.overflow = true;
      d.value = limit;
    } else {
      d.value = d.value * 10 + digit;
    }
  }
  return d;
}

// A number as records and header fields write it: leading white space, an optional sign, then
// decimal digits up to the first other character.
struct SignedDecimal {
  bool negative = false;  // a "-" came before the digits
  Decimal digits;         // the magnitude, read as read_decimal reads it
};

constexpr SignedDecimal read_signed_decimal(std::string_view text, std::int64_t limit) {
  std::string_view rest = skip_space(text);
  SignedDecimal n;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    n.negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  n.digits = read_decimal(rest, limit);
  return n;
}

}  // namespace platform::ascii
