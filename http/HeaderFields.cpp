#include "http/HeaderFields.h"

#include <limits>

#include "platform/os/ascii.h"

namespace {

bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsFieldSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsFieldSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `visit(line)` for every line after the status line up to the empty line, each without
// its line end. Stops early when `visit` returns false.
template <typename Visit>
void ForEachFieldLine(std::string_view block, Visit&& visit) {
  // Beginning at the first LF skips the status line. `start` holds the LF before the line to read,
  // so the LF that ends one line serves as the start of the next.
  std::size_t start = block.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) return;  // an unended line is no field
    std::string_view line = block.substr(start, end - start);
    // One CR at most is dropped, so both CR LF and a bare LF leave an empty line, which ends the
    // walk before any body bytes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (!visit(line)) return;
    start = end;
  }
}

// The value of `line` when it is a field named `name`.
bool FieldValue(std::string_view line, std::string_view name, std::string_view& value) {
  // The size test must come first to keep the index in range. The colon has to follow the name
  // directly: "Content-Length : 5" does not match.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !platform::ascii::equals_no_case(line.substr(0, name.size()), name)) {
    return false;
  }
  value = Trim(line.substr(name.size() + 1));
  return true;
}

// Calls `visit(element)` for each element of the comma-separated lists in every field `name`,
// trimmed (empty elements included).
template <typename Visit>
void ForEachListElement(std::string_view block, std::string_view name, Visit&& visit) {
  ForEachFieldLine(block, [&](std::string_view line) {
    std::string_view value;
    if (!FieldValue(line, name, value)) return true;
    for (;;) {
      const std::size_t comma = value.find(',');
      // Without a comma, substr runs to the end, so "5, 6" gives "5" then "6", and an empty value
      // gives one empty element.
      visit(Trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    // Going on after a match joins repeated fields into one list.
    return true;
  });
}

// Decimal digits only, below 2^63; -1 otherwise.
std::int64_t ParseLength(std::string_view text) {
  const auto d = platform::ascii::read_decimal(text, std::numeric_limits<std::int64_t>::max());
  // The digits must span the whole text, which turns down "12x"; the zero length turns down an
  // empty element.
  if (d.length == 0 || d.length != text.size() || d.overflow) return -1;
  return d.value;
}

}  // namespace

std::size_t FindHeaderEnd(std::string_view data) {
  std::size_t lf = data.find('\n');
  while (lf != std::string_view::npos) {
    // In "A\r\n\r\n" the LF at 2 is followed by a CR at 3, which is stepped over, and the LF at 4
    // gives 5. A block cut after that CR gives 0.
    std::size_t next = lf + 1;
    if (next < data.size() && data[next] == '\r') ++next;
    if (next < data.size() && data[next] == '\n') return next + 1;
    lf = data.find('\n', lf + 1);
  }
  return 0;
}

std::size_t JoinFoldedLines(char* block, std::size_t size) {
  std::size_t r = 0;
  std::size_t w = 0;
  // Copies the line at r, its line end included; false when the block ends first.
  const auto copy_line = [&] {
    while (r < size) {
      const char c = block[r++];
      block[w++] = c;
      if (c == '\n') return true;
    }
    return false;
  };
  if (!copy_line()) return w;  // the status line
  bool first_field = true;
  while (r < size) {
    if (block[r] == '\n' || (block[r] == '\r' && r + 1 < size && block[r + 1] == '\n')) break;
    if (!first_field && IsFieldSpace(block[r])) {
      // The line end written last and the white space on both sides of it become one space.
      --w;
      if (w > 0 && block[w - 1] == '\r') --w;
      while (w > 0 && IsFieldSpace(block[w - 1])) --w;
      block[w++] = ' ';
      while (r < size && IsFieldSpace(block[r])) ++r;
    }
    first_field = false;
    if (!copy_line()) break;
  }
  while (r < size) block[w++] = block[r++];  // the empty line
  return w;
}

std::string ServerText(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view kept = text.substr(0, max_bytes);
  std::string out;
  out.reserve(kept.size() + 3);
  for (char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  if (kept.size() < text.size()) out += "...";
  return out;
}

bool FindHeaderValue(std::string_view block, std::string_view name, std::string& value) {
  value.clear();
  // An empty name would otherwise match a line that begins with a colon.
  if (name.empty()) return false;
  bool found = false;
  ForEachFieldLine(block, [&](std::string_view line) {
    std::string_view text;
    if (!FieldValue(line, name, text)) return true;
    value.assign(text);
    found = true;
    return false;
  });
  return found;
}

ContentLength ReadContentLength(std::string_view block) {
  ContentLength result;
  ForEachListElement(block, "Content-Length", [&](std::string_view element) {
    // Invalid is final: in "5, 6, 5" the 6 sets it, and the last 5 must not make the result valid
    // again.
    if (result.kind == ContentLength::kInvalid) return;
    const std::int64_t value = ParseLength(element);
    if (value < 0 || (result.kind == ContentLength::kValid && value != result.value)) {
      result = {ContentLength::kInvalid, 0};
      return;
    }
    result = {ContentLength::kValid, value};
  });
  return result;
}

TransferCoding ReadTransferCoding(std::string_view block) {
  int codings = 0;
  bool chunked_alone = true;
  ForEachListElement(block, "Transfer-Encoding", [&](std::string_view element) {
    // Empty elements are no codings: "chunked," still counts one, and a field holding nothing else
    // gives kNone.
    if (element.empty()) return;
    ++codings;
    if (!platform::ascii::equals_no_case(element, "chunked")) chunked_alone = false;
  });
  if (codings == 0) return TransferCoding::kNone;
  return codings == 1 && chunked_alone ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

std::string HeaderFault(std::string_view block) {
  bool leading_space = false;
  bool first_line = true;
  bool coded = false;
  ForEachFieldLine(block, [&](std::string_view line) {
    if (first_line && IsFieldSpace(line.front())) {
      leading_space = true;
      return false;
    }
    first_line = false;
    std::string_view value;
    if (FieldValue(line, "Transfer-Encoding", value)) coded = true;
    return true;
  });
  if (leading_space) return "white space before the first header field";
  if (coded) return {};
  std::int64_t first = -1;
  bool differ = false;
  bool unreadable = false;
  ForEachListElement(block, "Content-Length", [&](std::string_view element) {
    const std::int64_t value = ParseLength(element);
    if (value < 0) {
      unreadable = true;
    } else if (first >= 0 && value != first) {
      differ = true;
    } else {
      first = value;
    }
  });
  if (unreadable) return "invalid Content-Length";
  if (differ) return "two different Content-Length values";
  return {};
}

namespace {

// The month of a three-letter name (Jan = 0); -1 for none.
int MonthOf(std::string_view name) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    if (name == kMonths[m]) return m;
  }
  return -1;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // With March as 0, (153 * month + 2) / 5 is the count of days before the month: April gives 155
  // / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, which makes
  // that date 0.
  return era * 146097 + doe - 719468;
}

// Reads exactly `digits` decimal digits (or 1 to `digits` when `exact` is false) at the front of
// `text`, skipping one leading space for asctime's padded day. -1 when there are none.
std::int64_t TakeNumber(std::string_view& text, std::size_t digits, bool exact) {
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < text.size() && n < digits && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  // `text` moves only on success. Digits beyond the limit stay in it, so a year "19945" leaves a
  // "5" for the caller to turn down.
  if (n == 0 || (exact && n != digits)) return -1;
  text.remove_prefix(n);
  return value;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  // A failed match leaves `text` as it was, so ParseHttpDate can try " " and then "-" at the same
  // place.
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// "HH:MM:SS" into seconds of the day; -1 when malformed.
std::int64_t TakeTime(std::string_view& text) {
  const std::int64_t h = TakeNumber(text, 2, true);
  if (h < 0 || h > 23 || !TakeLiteral(text, ":")) return -1;
  const std::int64_t m = TakeNumber(text, 2, true);
  if (m < 0 || m > 59 || !TakeLiteral(text, ":")) return -1;
  const std::int64_t s = TakeNumber(text, 2, true);
  // 60 admits a leap second: "23:59:60" gives 86400, the first second of the next day.
  if (s < 0 || s > 60) return -1;
  return h * 3600 + m * 60 + s;
}

// An HTTP-date in seconds since the epoch into `date` (before 1970: below 0); false when `text`
// is none.
bool ParseHttpDate(std::string_view text, std::int64_t* date) {
  const std::size_t comma = text.find(',');
  std::int64_t day = -1, year = -1, seconds = -1;
  int month = -1;
  if (comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    if (!TakeLiteral(text, " ")) return false;
    day = TakeNumber(text, 2, true);
    if (day < 0) return false;
    if (TakeLiteral(text, " ")) {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      month = MonthOf(text.substr(0, 3));
      text.remove_prefix(std::min<std::size_t>(3, text.size()));
      if (!TakeLiteral(text, " ")) return false;
      year = TakeNumber(text, 4, true);
    } else if (TakeLiteral(text, "-")) {
      // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is taken as 19xx or 20xx,
      // whichever is nearer to the present era's dates.
      month = MonthOf(text.substr(0, 3));
      text.remove_prefix(std::min<std::size_t>(3, text.size()));
      if (!TakeLiteral(text, "-")) return false;
      year = TakeNumber(text, 2, true);
      if (year >= 0) year += year < 70 ? 2000 : 1900;
    } else {
      return false;
    }
    if (year < 0 || !TakeLiteral(text, " ")) return false;
    seconds = TakeTime(text);
    if (!TakeLiteral(text, " GMT") || !text.empty()) return false;
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() < 4 || text[3] != ' ') return false;
    text.remove_prefix(4);
    month = MonthOf(text.substr(0, 3));
    text.remove_prefix(std::min<std::size_t>(3, text.size()));
    if (!TakeLiteral(text, " ")) return false;
    TakeLiteral(text, " ");
    day = TakeNumber(text, 2, false);
    if (day < 0 || !TakeLiteral(text, " ")) return false;
    seconds = TakeTime(text);
    if (!TakeLiteral(text, " ")) return false;
    year = TakeNumber(text, 4, true);
    if (!text.empty()) return false;
  }
  if (month < 0 || day < 1 || day > 31 || year < 0 || seconds < 0) return false;
  *date = DaysFromCivil(year, month + 1, static_cast<int>(day)) * 86400 + seconds;
  return true;
}

}  // namespace

std::int64_t ReadRetryAfter(std::string_view value, std::int64_t now) {
  value = Trim(value);
  if (value.empty()) return -1;
  if (value.front() >= '0' && value.front() <= '9') {
    // An overflowing count is longer than anyone waits: its bound stands for it.
    const platform::ascii::Decimal d = platform::ascii::read_decimal(value, INT64_MAX / 2);
    return d.length == value.size() ? d.value : -1;
  }
  std::int64_t date = 0;
  if (!ParseHttpDate(value, &date)) return -1;
  return date > now ? date - now : 0;
}

bool ReadContentRange(std::string_view value, ContentRange* range) {
  using platform::ascii::read_decimal;
  using platform::ascii::skip_space;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 2;
  value = skip_space(value);
  if (value.size() < 5 || !platform::ascii::equals_no_case(value.substr(0, 5), "bytes")) {
    return false;
  }
  value = skip_space(value.substr(5));
  // Filled apart from `*range`, which stays untouched when the value is refused.
  ContentRange out;
  if (!value.empty() && value.front() == '*') {
    value = skip_space(value.substr(1));
    if (value.empty() || value.front() != '/') return false;
    value = skip_space(value.substr(1));
    const platform::ascii::Decimal d = read_decimal(value, kLimit);
    if (d.length == 0 || d.overflow || !skip_space(value.substr(d.length)).empty()) return false;
    out.total = d.value;
    *range = out;
    return true;
  }
  std::int64_t* const parts[3] = {&out.first, &out.last, &out.total};
  // Each number must be followed by its separator; the '\0' stands for the end of the value.
  // "0-499/1234" fills first, last and total in turn.
  const char separators[3] = {'-', '/', '\0'};
  for (int i = 0; i < 3; ++i) {
    const platform::ascii::Decimal d = read_decimal(value, kLimit);
    if (d.length == 0 || d.overflow) return false;
    *parts[i] = d.value;
    value = skip_space(value.substr(d.length));
    if (separators[i] == '\0') {
      if (!value.empty()) return false;
      *range = out;
      return true;
    }
    if (value.empty() || value.front() != separators[i]) return false;
    value = skip_space(value.substr(1));
  }
  return false;
}
