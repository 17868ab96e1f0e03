#include "http/HeaderFields.h"

#include <limits>

#include "platform/ascii.h"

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
  std::size_t start = block.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) return;  // an unended line is no field
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (!visit(line)) return;
    start = end;
  }
}

// The value of `line` when it is a field named `name`.
bool FieldValue(std::string_view line, std::string_view name, std::string_view& value) {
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
      visit(Trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return true;
  });
}

// Decimal digits only, below 2^63; -1 otherwise.
std::int64_t ParseLength(std::string_view text) {
  const auto d = platform::ascii::read_decimal(text, std::numeric_limits<std::int64_t>::max());
  if (d.length == 0 || d.length != text.size() || d.overflow) return -1;
  return d.value;
}

}  // namespace

std::size_t FindHeaderEnd(std::string_view data) {
  std::size_t lf = data.find('\n');
  while (lf != std::string_view::npos) {
    std::size_t next = lf + 1;
    if (next < data.size() && data[next] == '\r') ++next;
    if (next < data.size() && data[next] == '\n') return next + 1;
    lf = data.find('\n', lf + 1);
  }
  return 0;
}

bool FindHeaderValue(std::string_view block, std::string_view name, std::string& value) {
  value.clear();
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
    if (element.empty()) return;
    ++codings;
    if (!platform::ascii::equals_no_case(element, "chunked")) chunked_alone = false;
  });
  if (codings == 0) return TransferCoding::kNone;
  return codings == 1 && chunked_alone ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

std::string HeaderFault(std::string_view block) {
  bool folded = false;
  bool coded = false;
  ForEachFieldLine(block, [&](std::string_view line) {
    if (IsFieldSpace(line.front())) {
      folded = true;
      return false;
    }
    std::string_view value;
    if (FieldValue(line, "Transfer-Encoding", value)) coded = true;
    return true;
  });
  if (folded) return "folded header line";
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
