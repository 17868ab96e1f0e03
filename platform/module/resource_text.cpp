#include "platform/module/resource_text.h"

#include <charconv>

namespace platform QUENLO_PLATFORM_API {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_punct(char c) { return c == '(' || c == ')' || c == ',' || c == ':'; }

std::string line_error(int line, const char* what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Tokenizes one line (without its newline) into `tokens`; false with `error` on a bad line.
bool tokenize_line(std::string_view line, int number, std::vector<Token>* tokens,
                   std::string* error) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\0') {
      *error = line_error(number, "zero byte");
      return false;
    }
    if (is_space(c)) {
      ++i;
    } else if (c == '#') {
      break;
    } else if (is_punct(c)) {
      tokens->push_back(Token{Token::Kind::punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\0') break;
        if (d != '\\') {
          text.push_back(d);
          continue;
        }
        if (i == line.size()) break;
        const char e = line[i++];
        if (e == '"' || e == '\\') {
          text.push_back(e);
        } else if (e == 'n') {
          text.push_back('\n');
        } else if (e == 't') {
          text.push_back('\t');
        } else {
          *error = line_error(number, "unknown escape in string");
          return false;
        }
      }
      if (!closed) {
        *error = line_error(number, "unterminated string");
        return false;
      }
      tokens->push_back(Token{Token::Kind::string, std::move(text)});
    } else {
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i]) && !is_punct(line[i]) && line[i] != '"' &&
             line[i] != '#' && line[i] != '\0') {
        ++i;
      }
      tokens->push_back(Token{Token::Kind::word, std::string(line.substr(start, i - start))});
    }
  }
  return true;
}

}  // namespace

bool tokenize_lines(std::string_view text, std::vector<TextLine>* out, std::string* error) {
  out->clear();
  int number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    TextLine line{number, {}};
    if (!tokenize_line(text.substr(pos, end - pos), number, &line.tokens, error)) return false;
    if (!line.tokens.empty()) out->push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

bool parse_integer(std::string_view text, std::int64_t* out) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  constexpr std::uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool parse_string_table(std::string_view text, std::map<std::uint32_t, std::string>* out,
                        std::string* error) {
  out->clear();
  std::vector<TextLine> lines;
  if (!tokenize_lines(text, &lines, error)) return false;
  for (const TextLine& line : lines) {
    std::int64_t id = 0;
    if (line.tokens.size() != 2 || line.tokens[0].kind != Token::Kind::word ||
        !parse_integer(line.tokens[0].text, &id) || id < 0 || id > 0xFFFF ||
        line.tokens[1].kind != Token::Kind::string) {
      *error = line_error(line.number, "expected: ID \"text\"");
      return false;
    }
    if (!out->emplace(static_cast<std::uint32_t>(id), line.tokens[1].text).second) {
      *error = line_error(line.number, "string id repeated");
      return false;
    }
  }
  return true;
}

}  // namespace QUENLO_PLATFORM_API
