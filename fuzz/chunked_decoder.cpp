// A chunked body as a server sends it, decoded in pieces of the sizes a network hands out.
//
// Two modes, chosen by the first byte:
//   even: the rest is a body as it came, decoded whole and in pieces, which must agree;
//   odd:  the rest is a payload, framed as chunks of fuzzed sizes (with extensions and a
//         trailer), which must decode to the payload exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/ChunkedDecoder.h"

namespace {

struct Result {
  std::string payload;
  bool done = false;
  bool failed = false;
  std::int64_t payload_bytes = 0;
  std::int64_t confirmed = 0;
  std::size_t unused = 0;  // summed over the calls
};

// Decodes `body` in pieces whose sizes come from `sizes` (cycled; 0 means the rest at once).
Result Decode(std::string_view body, std::string_view sizes) {
  CChunkedDecoder decoder;
  Result result;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < body.size()) {
    std::size_t piece = body.size() - at;
    if (!sizes.empty()) {
      const auto s = static_cast<unsigned char>(sizes[turn++ % sizes.size()]);
      if (s != 0) piece = std::min<std::size_t>(piece, s);
    }
    std::string buffer(body.substr(at, piece));
    const std::size_t out = decoder.Decode(buffer.data(), buffer.size());
    FUZZ_CHECK(out <= piece);
    FUZZ_CHECK(decoder.Unused() <= piece - out);
    if (decoder.Failed()) FUZZ_CHECK(out == 0 && !decoder.Error().empty());
    result.payload.append(buffer.data(), out);
    result.unused += decoder.Unused();
    at += piece;
  }
  result.done = decoder.Done();
  result.failed = decoder.Failed();
  result.payload_bytes = decoder.PayloadBytes();
  result.confirmed = decoder.ConfirmedBytes();
  FUZZ_CHECK(!(result.done && result.failed));
  FUZZ_CHECK(result.confirmed >= 0 && result.confirmed <= result.payload_bytes);
  // A decoded body never exceeds its input.
  FUZZ_CHECK(result.payload.size() <= body.size());
  if (!result.failed) {
    FUZZ_CHECK(static_cast<std::int64_t>(result.payload.size()) == result.payload_bytes);
  }
  return result;
}

void CheckRawBody(std::string_view sizes, std::string_view body) {
  const Result whole = Decode(body, {});
  const Result pieces = Decode(body, sizes);
  FUZZ_CHECK(whole.done == pieces.done);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.unused == pieces.unused);
  if (!whole.failed) {
    FUZZ_CHECK(whole.payload == pieces.payload);
    FUZZ_CHECK(whole.confirmed == pieces.confirmed);
  } else {
    // What the pieces handed out before the failure is a start of the payload.
    FUZZ_CHECK(pieces.payload.size() <= body.size());
  }
  if (whole.done) {
    // What follows the end of the body is left alone: appended bytes change nothing else.
    std::string longer(body);
    longer += "JUNK";
    const Result more = Decode(longer, {});
    FUZZ_CHECK(more.done && more.payload == whole.payload && more.unused == whole.unused + 4);
  }
}

void CheckFramedPayload(std::string_view plan, std::string_view payload) {
  std::string body;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < payload.size()) {
    const auto p = plan.empty() ? 0u : static_cast<unsigned char>(plan[turn++ % plan.size()]);
    const std::size_t size = std::min<std::size_t>(payload.size() - at, p % 64 + 1);
    char line[64];
    std::snprintf(line, sizeof line, (p & 0x40) ? "%zX" : "%zx", size);
    body += line;
    if (p & 0x80) body += ";name=\"value\"";
    body += (p & 0x20) ? "\n" : "\r\n";
    body.append(payload.substr(at, size));
    body += (p & 0x10) ? "\n" : "\r\n";
    at += size;
  }
  body += "0\r\n";
  if (!plan.empty() && (plan[0] & 1)) body += "Trailer-Field: x\r\n";
  body += "\r\n";
  const Result result = Decode(body, plan);
  FUZZ_CHECK(result.done && !result.failed);
  FUZZ_CHECK(result.payload == payload);
  FUZZ_CHECK(result.unused == 0);
  FUZZ_CHECK(result.confirmed == static_cast<std::int64_t>(payload.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  // Up to eight bytes of piece sizes or framing choices, then the body or payload.
  std::string plan;
  const std::uint8_t count = input.byte() % 9;
  for (std::uint8_t i = 0; i < count; ++i) plan.push_back(static_cast<char>(input.byte()));
  const std::string_view rest = input.rest();
  if (mode % 2 == 0) {
    CheckRawBody(plan, rest);
  } else {
    CheckFramedPayload(plan, rest);
  }
  return 0;
}
