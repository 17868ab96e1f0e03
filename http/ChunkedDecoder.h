// Decoding of a body sent with "Transfer-Encoding: chunked": chunk-size lines (hexadecimal,
// optional extensions after ";"), chunk data each followed by a line end, a last chunk of size
// 0, then trailer field lines up to an empty line. Line ends may be CR LF or LF alone.
//
// The decoder is incremental: feed it the bytes as they arrive, in pieces of any size, and it
// hands back the payload. It never trusts a size it cannot hold: a chunk size of 2^63 or more,
// a total payload of 2^63 or more, a size line or a trailer line longer than its bound, a size
// that is not hexadecimal, chunk data not followed by a line end, or a trailer line that is not
// a field all fail the body for good.
//
// Threads: an object belongs to one thread. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CChunkedDecoder {
 public:
  // Longest chunk-size line (extensions included) and longest trailer line, without line end.
  static constexpr std::size_t MAX_LINE = 4096;
  // Most trailer bytes read after the last chunk.
  static constexpr std::size_t MAX_TRAILER = 64 * 1024;

  // Decodes `nSize` bytes at `pData` in place: the payload among them is moved to the front of
  // `pData` and its count returned. Bytes after the end of the body (once Done) are left alone
  // and counted by Unused(). After a failure returns 0 and decodes nothing more.
  std::size_t Decode(char* pData, std::size_t nSize);

  // The last chunk and the trailer's empty line have been read: the body is complete.
  bool Done() const { return m_state == State::kDone; }
  // The body is malformed; Error() says how.
  bool Failed() const { return m_state == State::kFailed; }
  const std::string& Error() const { return m_strError; }

  // Payload bytes handed out so far.
  std::int64_t PayloadBytes() const { return m_nPayload; }
  // Payload bytes of the chunks that a line end and then a well-formed chunk-size line have
  // followed: the leading payload whose framing has been seen to hold. A chunk size that claims
  // more than the chunk holds makes its data swallow the framing after it; what follows is then
  // no size line, and such bytes are never confirmed.
  std::int64_t ConfirmedBytes() const { return m_nConfirmed; }
  // Bytes of the last Decode call after the end of the body.
  std::size_t Unused() const { return m_nUnused; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };

  bool Fail(const char* why);
  // Takes the finished line in m_strLine in state kSize or kTrailer.
  bool SizeLine();
  bool TrailerLine();

  State m_state = State::kSize;
  std::string m_strLine;          // the size or trailer line collected so far, without CR LF
  std::int64_t m_nChunkLeft = 0;  // data bytes of the current chunk not yet seen
  bool m_bSawCr = false;          // kDataEnd: the CR of the line end has come
  std::size_t m_nTrailerBytes = 0;
  std::int64_t m_nPayload = 0;
  std::int64_t m_nConfirmed = 0;
  std::size_t m_nUnused = 0;
  std::string m_strError;
};
