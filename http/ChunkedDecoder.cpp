#include "http/ChunkedDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A control character other than TAB (CR and LF included), or DEL.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

// A character of a token (field names), RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool CChunkedDecoder::Fail(const char* why) {
  m_state = State::kFailed;
  m_strError = why;
  m_strLine.clear();
  return false;
}

bool CChunkedDecoder::SizeLine() {
  const std::string_view line(m_strLine);
  std::size_t i = 0;
  std::int64_t size = 0;
  for (; i < line.size(); ++i) {
    const int digit = HexValue(line[i]);
    if (digit < 0) break;
    if (size > (kMax - digit) / 16) return Fail("chunk size too large");
    size = size * 16 + digit;
  }
  if (i == 0) return Fail("chunk size is not a hexadecimal number");
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size()) {
    // Only extensions may follow; their content is ignored but must stay text.
    if (line[i] != ';') return Fail("chunk size is not a hexadecimal number");
    for (; i < line.size(); ++i) {
      if (IsControl(line[i])) return Fail("control character in a chunk extension");
    }
  }
  if (size > kMax - m_nPayload) return Fail("chunked body too large");
  m_nConfirmed = m_nPayload;
  m_strLine.clear();
  if (size == 0) {
    m_state = State::kTrailer;
  } else {
    m_nChunkLeft = size;
    m_state = State::kData;
  }
  return true;
}

bool CChunkedDecoder::TrailerLine() {
  const std::string_view line(m_strLine);
  if (line.empty()) {
    m_state = State::kDone;
    return true;
  }
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return Fail("unreadable trailer field");
  for (; i < line.size(); ++i) {
    if (IsControl(line[i])) return Fail("unreadable trailer field");
  }
  m_strLine.clear();
  return true;
}

std::size_t CChunkedDecoder::Decode(char* pData, std::size_t nSize) {
  m_nUnused = 0;
  if (pData == nullptr) return 0;
  std::size_t out = 0;
  std::size_t in = 0;
  while (in < nSize) {
    switch (m_state) {
      case State::kFailed: return 0;
      case State::kDone: m_nUnused = nSize - in; return out;
      case State::kData: {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::int64_t>(m_nChunkLeft, static_cast<std::int64_t>(nSize - in)));
        if (out != in) std::memmove(pData + out, pData + in, take);
        out += take;
        in += take;
        m_nChunkLeft -= static_cast<std::int64_t>(take);
        m_nPayload += static_cast<std::int64_t>(take);
        if (m_nChunkLeft == 0) {
          m_state = State::kDataEnd;
          m_bSawCr = false;
        }
        break;
      }
      case State::kDataEnd: {
        const char c = pData[in++];
        if (c == '\r' && !m_bSawCr) {
          m_bSawCr = true;
        } else if (c == '\n') {
          m_state = State::kSize;
        } else {
          Fail("chunk data not followed by a line end");
          return 0;
        }
        break;
      }
      case State::kSize:
      case State::kTrailer: {
        const char c = pData[in++];
        if (m_state == State::kTrailer && ++m_nTrailerBytes > MAX_TRAILER) {
          Fail("trailer too long");
          return 0;
        }
        if (c != '\n') {
          if (m_strLine.size() >= MAX_LINE + 1) {  // room for the CR of a CR LF
            Fail(m_state == State::kSize ? "chunk size line too long" : "trailer line too long");
            return 0;
          }
          m_strLine.push_back(c);
          break;
        }
        if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
        if (m_strLine.size() > MAX_LINE) {
          Fail(m_state == State::kSize ? "chunk size line too long" : "trailer line too long");
          return 0;
        }
        if (m_state == State::kTrailer && !m_strLine.empty() &&
            (m_strLine.front() == ' ' || m_strLine.front() == '\t')) {
          Fail("unreadable trailer field");
          return 0;
        }
        const bool ok = m_state == State::kSize ? SizeLine() : TrailerLine();
        if (!ok) return 0;
        break;
      }
    }
  }
  return out;
}
