// A response header block as a server sends it: the end of the block, field values, the
// Content-Length and Transfer-Encoding judgements, Retry-After, Content-Range and the proxy's
// Basic challenge.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/HeaderFields.h"
#include "http/ProxyAuth.h"

namespace {

bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

void CheckHeaderEnd(std::string_view data) {
  const std::size_t end = FindHeaderEnd(data);
  if (end == 0) return;
  FUZZ_CHECK(end <= data.size());
  FUZZ_CHECK(data[end - 1] == '\n');
  // The first empty line ends the block: nothing before it ends one, and the block alone ends
  // where it did.
  FUZZ_CHECK(FindHeaderEnd(data.substr(0, end - 1)) == 0);
  FUZZ_CHECK(FindHeaderEnd(data.substr(0, end)) == end);
}

void CheckFields(std::string_view block, std::string_view name) {
  std::string value;
  if (FindHeaderValue(block, name, value)) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(block.find(value) != std::string_view::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (!value.empty()) FUZZ_CHECK(!IsFieldSpace(value.front()) && !IsFieldSpace(value.back()));
  } else {
    FUZZ_CHECK(value.empty());
  }

  const ContentLength length = ReadContentLength(block);
  if (length.kind == ContentLength::kValid) FUZZ_CHECK(length.value >= 0);
  if (length.kind != ContentLength::kValid) FUZZ_CHECK(length.value == 0);
  const TransferCoding coding = ReadTransferCoding(block);
  const std::string fault = HeaderFault(block);
  std::string te;
  // Without a Transfer-Encoding field, and with no white space opening the fields (a fold of the
  // status line, which makes any reply unusable), the reply is unusable exactly when its
  // Content-Length is.
  if (!FindHeaderValue(block, "Transfer-Encoding", te) &&
      fault != "white space before the first header field") {
    FUZZ_CHECK(coding == TransferCoding::kNone);
    FUZZ_CHECK(fault.empty() == (length.kind != ContentLength::kInvalid));
  }
  OffersBasicAuth(block);
}

// A field written into a block is found there, its value trimmed, whatever fields come before.
void CheckWrittenField(std::string_view name, std::string_view value, std::string_view before) {
  // A line before it, not empty (an empty one would end the block) and not of the same name in
  // any case (which would be found first).
  if (before.empty() || (before.size() > name.size() && before[name.size()] == ':')) return;
  if (name.empty() || name.find_first_of(":\r\n") != std::string_view::npos ||
      IsFieldSpace(name.front()) || value.find_first_of("\r\n") != std::string_view::npos ||
      before.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  const std::string block = "HTTP/1.1 200 OK\r\n" + std::string(before) + "\r\n" +
                            std::string(name) + ":" + std::string(value) + "\r\n\r\n";
  FUZZ_CHECK(FindHeaderEnd(block) == block.size());
  std::string_view trimmed = value;
  while (!trimmed.empty() && IsFieldSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsFieldSpace(trimmed.back())) trimmed.remove_suffix(1);
  std::string found;
  FUZZ_CHECK(FindHeaderValue(block, name, found));
  FUZZ_CHECK(found == trimmed);
}

void CheckRetryAfter(std::string_view value) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t wait = ReadRetryAfter(value, now);
  FUZZ_CHECK(wait >= -1);
  // A wait for a date shrinks as the present nears it; a count of seconds does not change.
  const std::int64_t later = ReadRetryAfter(value, now + 1000);
  FUZZ_CHECK((wait < 0) == (later < 0));
  if (wait >= 0) FUZZ_CHECK(later <= wait && later >= wait - 1000);
}

void CheckContentRange(std::string_view value) {
  ContentRange range;
  range.first = 7;
  if (!ReadContentRange(value, &range)) {
    FUZZ_CHECK(range.first == 7);  // untouched
    return;
  }
  FUZZ_CHECK(range.total >= 0);
  if (range.first < 0) {
    FUZZ_CHECK(range.first == -1 && range.last == -1);
  } else {
    FUZZ_CHECK(range.last >= 0);
    // The same values written plainly read back the same.
    ContentRange again;
    const std::string text = "bytes " + std::to_string(range.first) + "-" +
                             std::to_string(range.last) + "/" + std::to_string(range.total);
    FUZZ_CHECK(ReadContentRange(text, &again));
    FUZZ_CHECK(again.first == range.first && again.last == range.last &&
               again.total == range.total);
  }
}

// A date built from fuzzed fields, in each of the three forms, waits as long as the calendar
// says: the same for each form, counted from a present long before it.
void CheckDateForms(fuzz::Input& input) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  tm.tm_year = (input.byte() << 8 | input.byte()) % 9999 - 1900;
  tm.tm_mon = input.byte() % 12;
  tm.tm_mday = input.byte() % 31 + 1;
  tm.tm_hour = input.byte() % 24;
  tm.tm_min = input.byte() % 60;
  tm.tm_sec = input.byte() % 61;
  // timegm moves fields past their ends (Feb 30 to Mar 2); the texts say the date it names.
  const std::int64_t expected = timegm(&tm);
  char imf[64];
  char asc[64];
  char rfc850[64];
  std::snprintf(imf, sizeof imf, "Sun, %02d %s %04d %02d:%02d:%02d GMT", tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(asc, sizeof asc, "Sun %s %2d %02d:%02d:%02d %04d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  std::snprintf(rfc850, sizeof rfc850, "Sunday, %02d-%s-%02d %02d:%02d:%02d GMT", tm.tm_mday,
                kMonths[tm.tm_mon], (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  constexpr std::int64_t kLongAgo = -1'000'000'000'000;
  FUZZ_CHECK(ReadRetryAfter(imf, kLongAgo) == expected - kLongAgo);
  FUZZ_CHECK(ReadRetryAfter(asc, kLongAgo) == expected - kLongAgo);
  if (tm.tm_year + 1900 >= 1970 && tm.tm_year + 1900 < 2070) {
    FUZZ_CHECK(ReadRetryAfter(rfc850, kLongAgo) == expected - kLongAgo);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  CheckHeaderEnd(all);
  fuzz::Input input(data, size);
  // The first line names a field to look for; the rest is the block.
  const std::string_view name = input.text('\n');
  const std::string_view block = input.rest();
  CheckFields(block, name);
  CheckFields(all, "Content-Length");
  {
    fuzz::Input parts(data, size);
    const std::string_view field = parts.text('\n');
    const std::string_view before = parts.text('\n');
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      CheckWrittenField(field.substr(0, colon), field.substr(colon + 1), before);
    }
  }
  CheckRetryAfter(all);
  CheckRetryAfter(name);
  CheckContentRange(all);
  CheckContentRange(name);
  fuzz::Input fields(data, size);
  CheckDateForms(fields);
  return 0;
}
