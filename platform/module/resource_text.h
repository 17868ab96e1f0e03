// The line-oriented text that the module's text resources are written in (type library, dialog,
// string table, version block), and the string table itself.
//
// Each line is a sequence of tokens: words (runs of characters other than white space, quotes,
// parentheses, commas and colons), quoted strings ("..." with \" \\ \n \t escapes) and the
// punctuation ( ) , :. A '#' outside a string starts a comment that runs to the end of the line.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

struct Token {
  enum class Kind { word, string, punct };
  Kind kind = Kind::word;
  std::string text;  // a string token without its quotes, escapes resolved

  bool is_word(std::string_view w) const { return kind == Kind::word && text == w; }
  bool is_punct(char c) const { return kind == Kind::punct && text.size() == 1 && text[0] == c; }
};

struct TextLine {
  int number = 0;  // from 1
  std::vector<Token> tokens;
};

// Splits `text` into its non-empty lines. On a malformed line (an unterminated string, an unknown
// escape, a zero byte) returns false with `error` naming the line; `out` then holds the lines
// before it.
bool tokenize_lines(std::string_view text, std::vector<TextLine>* out, std::string* error);

// A decimal or 0x-hexadecimal integer with an optional leading '-', all of `text`, within the
// range of int64. False otherwise.
bool parse_integer(std::string_view text, std::int64_t* out);

// A string table: lines of `ID "text"`. False with `error` set when a line is malformed or an id
// repeats.
bool parse_string_table(std::string_view text, std::map<std::uint32_t, std::string>* out,
                        std::string* error);

}  // namespace QUENLO_PLATFORM_API
