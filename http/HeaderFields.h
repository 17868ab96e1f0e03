// Reading a response header block (status line, field lines, empty line) as fields: a field is
// found at the start of a line, its name compared without regard to case, white space around
// its value dropped. Lines end with CR LF or with LF alone. A value is taken whole: a NUL byte
// in it stays in it (and makes a number unreadable), it never ends the value. The readers take
// a block whose folded lines are joined (JoinFoldedLines), as CHttpSocket keeps it.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Where the header block in `data` ends: the count of bytes up to and including the empty line
// (CR LF CR LF, LF LF, or a mix). 0 when `data` holds no empty line yet.
std::size_t FindHeaderEnd(std::string_view data);

// Joins every folded line (one starting with SP or HTAB) of the block in `block`'s first `size`
// bytes to the field above it, in place: the line end and the white space around it become one
// space. A line starting with white space right after the status line is left as it is (it
// continues no field; HeaderFault refuses it). Returns the block's new size, never larger.
std::size_t JoinFoldedLines(char* block, std::size_t size);

// Text a server sent (a reason phrase, a field value), fit for a one-line detail any host may
// show: its first `max_bytes` bytes, every byte outside printable ASCII and the backslash written
// as \xNN, and "..." when more was cut.
std::string ServerText(std::string_view text, std::size_t max_bytes = 200);

// The value of the first field `name` in `block` into `value`; false (value empty) when none.
bool FindHeaderValue(std::string_view block, std::string_view name, std::string& value);

// The "Content-Length" of a header block.
struct ContentLength {
  enum Kind {
    kNone,     // no such field
    kValid,    // one value, or several equal ones: `value`
    kInvalid,  // not a number, negative, 2^63 or more, a NUL in it, or two different values
  };
  Kind kind = kNone;
  std::int64_t value = 0;  // kValid only
};
ContentLength ReadContentLength(std::string_view block);

// The transfer coding of a header block's body.
enum class TransferCoding {
  kNone,         // no Transfer-Encoding field: the body is as it is
  kChunked,      // "chunked", alone: decode it (CChunkedDecoder)
  kUnsupported,  // any other coding, or chunked after another one
};
TransferCoding ReadTransferCoding(std::string_view block);

// Why the reply in `block` cannot be used, in a few words ("white space before the first header
// field", "two different Content-Length values", "invalid Content-Length"); empty when it can. A
// Content-Length is judged only when there is no Transfer-Encoding, which overrides it.
std::string HeaderFault(std::string_view block);

// The wait a "Retry-After" value asks for, in seconds from `now` (seconds since the epoch):
// delta-seconds, or an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), a
// date in the past giving 0. -1 when the value is none of these.
std::int64_t ReadRetryAfter(std::string_view value, std::int64_t now);

// A "Content-Range" value: "bytes FIRST-LAST/TOTAL" (white space allowed around the parts), or
// "bytes */TOTAL" as a 416 names the size of what it could not satisfy (first and last -1).
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};
// False when `value` is anything else, an unknown total ("*") included.
bool ReadContentRange(std::string_view value, ContentRange* range);
