#include "http/HttpSocket.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "http/ProxyAuth.h"
#include "platform/drawing/message_box.h"
#include "platform/os/ascii.h"

namespace {

// The header is peeked in pieces of this size, so a small header costs little copying.
constexpr int kPeekChunk = 8 * 1024;

// Text that may stand in a request line or Host field: not empty, no control character (CR and
// LF included), no space. Anything else could end a line early or smuggle in a field.
bool IsSendable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// A 2xx status line of HTTP/1.0 or HTTP/1.1: the proxy has opened the tunnel.
bool IsTunnelAccepted(std::string_view block) {
  if (block.size() < 13) return false;
  if (block.substr(0, 9) != "HTTP/1.0 " && block.substr(0, 9) != "HTTP/1.1 ") return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return block[9] == '2' && digit(block[10]) && digit(block[11]) &&
         (block[12] == ' ' || block[12] == '\r');
}

void AppendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// A field value that cannot end its line early: no control character but TAB.
bool IsFieldValueSendable(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The first line of `block`, fit to stand in a one-line message.
std::string StatusLine(std::string_view block) {
  return ServerText(block.substr(0, block.find_first_of("\r\n")));
}

// The number in a status line's characters 9 to 11: leading white space skipped, digits up to
// the first other character; 0 when none comes.
int StatusCodeOf(std::string_view block) {
  const std::string_view code = block.size() > 9 ? block.substr(9, 3) : std::string_view();
  std::size_t i = 0;
  while (i < code.size() && code[i] != '\0' && std::isspace(static_cast<unsigned char>(code[i]))) {
    ++i;
  }
  int value = 0;
  for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i) {
    value = value * 10 + (code[i] - '0');
  }
  return value;
}

// An interim reply (1xx) that a final one follows. 101 is never asked for, so it stands as
// the answer.
bool IsInterimReply(std::string_view block) {
  const int status = StatusCodeOf(block);
  return status >= 100 && status <= 199 && status != 101;
}

}  // namespace

CHttpSocket::CHttpSocket()
    : m_bUseProxy(FALSE),
      m_bSecure(FALSE),
      m_nRequestLen(0),
      m_nPort(80),
      m_bConnected(FALSE),
      m_nReadPos(0),
      m_bHeaderRead(FALSE),
      m_nHeaderLen(-1) {
  // Both buffers are read only up to what was written into them (and the zero after it): clearing
  // them whole here cost every connection 100 KB of fresh memory.
  m_szRequest[0] = '\0';
  m_szHeader[0] = '\0';
}

CHttpSocket::~CHttpSocket() {
  Close();
  for (volatile char& c : m_strProxyPassword) c = 0;
}

int CHttpSocket::Create() {
  m_bConnected = FALSE;
  if (m_hSocket.create()) return 1;
  if (m_hSocket.aborted()) {
    SetDetail("aborted");
  } else {
    SetDetail("cannot create a socket: " + ErrorText(m_hSocket.last_error()));
    platform::message_box("socket初始化失败!", "Pemu", platform::kMbIconError);
  }
  return 0;
}

std::string CHttpSocket::Peer() const {
  std::string peer = m_strHost + ":" + std::to_string(m_nPort);
  if (m_bAwaitingProxy) return "proxy " + peer;
  return m_strTarget.empty() ? peer : m_strTarget;
}

void CHttpSocket::SetSocketDetail(const char* doing) {
  const int error = m_hSocket.last_error();
  const std::string doing_text(doing);
  if (doing_text == "connect" && m_hSocket.resolve_error() != 0) {
    SetDetail(
        std::string(m_bUseProxy ? "could not resolve proxy host " : "could not resolve host ") +
        m_strHost + ": " + gai_strerror(m_hSocket.resolve_error()));
    return;
  }
  if (error == ECANCELED || m_hSocket.aborted()) {
    SetDetail("aborted");
    return;
  }
  const std::string peer = Peer();
  if (doing_text == "connect") {
    switch (error) {
      case ECONNREFUSED:
        m_bRefused = true;
        SetDetail("connection refused: " + peer);
        return;
      case ENETUNREACH: SetDetail("network unreachable: " + peer); return;
      case EHOSTUNREACH: SetDetail("host unreachable: " + peer); return;
      case ETIMEDOUT: SetDetail("connection timed out: " + peer); return;
      default: SetDetail("cannot connect to " + peer + ": " + ErrorText(error)); return;
    }
  }
  // A TLS record that failed says so itself; the socket's error would not name it.
  if (doing_text == "receive" && m_hSocket.secure() && !m_hSocket.error_detail().empty()) {
    SetDetail(m_hSocket.error_detail() + " (from " + peer + ")");
    return;
  }
  if (doing_text == "receive" && (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT)) {
    SetDetail("timed out waiting for " + peer);
    return;
  }
  SetDetail(doing_text + " " + (doing_text == "send" ? "to " : "from ") + peer +
            " failed: " + ErrorText(error));
}

int CHttpSocket::Connect(const std::string& strHost, int nPort, const std::string& strServerHost,
                         int nServerPort) {
  if (strHost.empty()) {
    SetDetail("no host to connect to");
    return 0;
  }
  m_nPort = nPort;
  m_strHost = strHost;
  m_strTarget.clear();
  m_bRefused = false;
  m_bAwaitingProxy = m_bUseProxy != FALSE;
  if (!m_hSocket.connect(strHost, nPort)) {
    SetSocketDetail("connect");
    return 0;
  }
  if (!m_bUseProxy) return StartSession(strServerHost);

  // The tunnel target goes into the request line; refuse what would change its meaning.
  if (!IsSendable(strServerHost) || nServerPort < 1 || nServerPort > 65535) {
    SetDetail("invalid tunnel target");
    Close();
    return 0;
  }
  // HTTP/1.1 wants a Host field in every request; proxies such as Apache refuse a CONNECT
  // without one.
  std::string target = strServerHost;
  target += ':';
  AppendNumber(target, nServerPort);
  // The answer to the proxy's challenge, when there are credentials to give. Sent at once when
  // this proxy already took it; otherwise only after the proxy asks.
  std::string answer;
  if (!m_strProxyUser.empty()) answer = BasicCredentials(m_strProxyUser, m_strProxyPassword);
  struct Wiped {
    std::string& secret;
    ~Wiped() {
      for (volatile char& c : secret) c = 0;
    }
  } wiped{answer};
  const bool sent_at_once =
      m_pProxyAuthMemory && !answer.empty() && m_pProxyAuthMemory->Accepted(strHost, nPort, answer);
  bool answered_challenge = false;
  for (;;) {
    std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
    request += "Host: " + target + "\r\n";
    request += "User-Agent:\t\t\t\t\t   MyApp/0.1\r\n";
    if (answered_challenge || sent_at_once) request += "Proxy-Authorization: " + answer + "\r\n";
    request += "\r\n";
    const bool sent = m_hSocket.send_all(request.data(), request.size());
    // The request may hold the password: it lives no longer than it must.
    for (volatile char& c : request) c = 0;
    if (!sent) {
      SetSocketDetail("send");
      Close();
      return 0;
    }
    const std::string_view reply = ReadHeader();
    if (!m_bHeaderRead) return 0;  // no complete reply; ReadHeader has closed the connection
    if (IsTunnelAccepted(reply)) {
      if (answered_challenge && m_pProxyAuthMemory) {
        m_pProxyAuthMemory->Remember(strHost, nPort, answer);
      }
      break;
    }
    if (GetStatusCode() != 407) {
      SetDetail(Peer() + " refused the tunnel to " + target + ": " + StatusLine(reply));
      return 0;
    }
    if (m_strProxyUser.empty()) {
      SetDetail(Peer() + " requires authentication: " + StatusLine(reply));
      return 0;
    }
    if (answered_challenge || sent_at_once) {
      // Refused though sent at once: the proxy no longer takes them.
      if (sent_at_once) m_pProxyAuthMemory->Forget(strHost, nPort);
      SetDetail(Peer() + " refused the credentials of user " + StatusLine(m_strProxyUser) + ": " +
                StatusLine(reply));
      return 0;
    }
    if (!OffersBasicAuth(reply)) {
      SetDetail(Peer() +
                " requires authentication by a scheme other than Basic: " + StatusLine(reply));
      return 0;
    }
    // Once more with the credentials, on a new connection: the proxy may close this one after
    // its challenge, and whatever body came with the challenge stays unread.
    answered_challenge = true;
    ResetHeader();
    if (!m_hSocket.create()) {
      SetDetail("cannot create a socket: " + ErrorText(m_hSocket.last_error()));
      return 0;
    }
    if (m_nTimeoutMs > 0) m_hSocket.set_receive_timeout(static_cast<std::uint32_t>(m_nTimeoutMs));
    if (!m_hSocket.connect(strHost, nPort)) {
      SetSocketDetail("connect");
      return 0;
    }
  }
  // The tunnel stands: the server's own reply is read by SendRequest.
  ResetHeader();
  m_bAwaitingProxy = false;
  m_strTarget = strServerHost + ":" + std::to_string(nServerPort);
  return StartSession(strServerHost);
}

int CHttpSocket::StartSession(const std::string& strServerHost) {
  if (m_bSecure && !m_hSocket.start_tls(strServerHost, m_strCaFile)) {
    SetDetail(m_hSocket.error_detail());
    Close();
    return 0;
  }
  m_bConnected = TRUE;
  return 1;
}

int CHttpSocket::Close() {
  m_hSocket.close();
  m_bConnected = FALSE;
  return 1;
}

int CHttpSocket::Receive(char* pBuffer, int nSize) {
  if (!m_bConnected) return 0;
  if (pBuffer == nullptr || nSize < 1) return -1;
  const long received = m_hSocket.receive(pBuffer, static_cast<std::size_t>(nSize));
  if (received < 0) SetSocketDetail("receive");
  if (received <= 0) Close();
  return static_cast<int>(received);
}

bool CHttpSocket::WaitForData(std::uint32_t nMilliseconds) {
  if (!m_bConnected) return true;
  return m_hSocket.wait_readable(nMilliseconds);
}

int CHttpSocket::SetTimeout(std::int32_t nMilliseconds) {
  if (nMilliseconds < 0) return 0;
  if (!m_hSocket.set_receive_timeout(static_cast<std::uint32_t>(nMilliseconds))) return 0;
  m_nTimeoutMs = nMilliseconds;  // for a connection made again to answer a proxy's challenge
  return 1;
}

void CHttpSocket::SetProxyCredentials(const std::string& strUser, const std::string& strPassword,
                                      std::shared_ptr<ProxyAuthMemory> pMemory) {
  m_strProxyUser = strUser;
  m_strProxyPassword = strPassword;
  m_pProxyAuthMemory = std::move(pMemory);
}

void CHttpSocket::Abort() { m_hSocket.abort(); }

int CHttpSocket::LimitReceiveWindow(std::int64_t nBytes) {
  if (!m_bConnected || nBytes < 0) return 0;
  return m_hSocket.limit_receive_window(static_cast<std::size_t>(nBytes)) ? 1 : 0;
}

int CHttpSocket::BuildRequest(const std::string& strServer, const std::string& strObject,
                              std::int64_t nFrom, std::int64_t nTo, int nPort,
                              const std::string& strIfRange, bool bExplicitRange) {
  // The previous request goes (a refused one leaves none).
  m_szRequest[0] = '\0';
  m_nRequestLen = 0;
  if (!IsSendable(strServer) || !IsSendable(strObject) || !IsFieldValueSendable(strIfRange)) {
    SetDetail("request refused: empty host or path, or a space or control character in it");
    return -1;
  }

  std::string request;
  request.reserve(256 + strServer.size() + strObject.size());
  request += "GET ";
  request += strObject;
  request += " HTTP/1.1\r\n";
  request += "Host:";
  request += strServer;
  if (nPort != (m_bSecure ? 443 : 80)) {
    // HTTP/1.1 wants the port in Host whenever it is not the scheme's default.
    request += ':';
    AppendNumber(request, nPort);
  }
  request += "\r\n";
  request += "Accept:*/*\r\n";
  request += "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
  request += "Connection:Keep-Alive\r\n";
  if (nFrom > 0 || (bExplicitRange && nFrom >= 0)) {
    request += "Range: bytes=";
    AppendNumber(request, nFrom);
    request += '-';
    if (bExplicitRange ? nTo >= nFrom : nTo > nFrom) AppendNumber(request, nTo);
    request += "\r\n";
    if (!strIfRange.empty()) {
      request += "If-Range: ";
      request += strIfRange;
      request += "\r\n";
    }
  }
  request += "\r\n";

  if (request.size() > static_cast<std::size_t>(MAX_REQUEST_LENGTH)) {
    SetDetail("request refused: longer than " + std::to_string(MAX_REQUEST_LENGTH) + " bytes");
    return -1;
  }
  std::memcpy(m_szRequest, request.data(), request.size());
  m_szRequest[request.size()] = '\0';
  m_nRequestLen = static_cast<int>(request.size());
  return m_nRequestLen;
}

int CHttpSocket::SendRequest() {
  if (!m_bConnected) {
    if (m_strErrorDetail.empty()) SetDetail("not connected");
    return 0;
  }
  if (m_nRequestLen <= 0) {
    if (m_strErrorDetail.empty()) SetDetail("no request to send");
    return 0;
  }
  if (!m_hSocket.send_all(m_szRequest, static_cast<std::size_t>(m_nRequestLen))) {
    SetSocketDetail("send");
    return 0;
  }
  ReadHeader();
  return 1;
}

std::string_view CHttpSocket::ReadHeader() {
  if (m_bHeaderRead) return GetHeader();

  // Interim replies (100 Continue, 103 Early Hints, ...) before the final one are read and
  // dropped; the bound counts all of them with the final one.
  int budget = MAX_HEADER_LENGTH;
  int length = 0;
  for (;;) {
    int peeked_end = 0;  // bytes of m_szHeader that a peek may have written
    long peeked = 1;
    const bool complete = ReadOneHeader(budget, &length, &peeked_end, &peeked);
    if (!complete) {
      // Ended early, failed, timed out or too long: there is no usable header, and what follows
      // in the stream could not be told apart from the body.
      if (peeked < 0) {
        SetSocketDetail("receive");
      } else if (peeked == 0) {
        SetDetail("connection closed by " + Peer() + " before the end of the reply header");
      } else {
        SetDetail("reply header from " + Peer() + " longer than " +
                  std::to_string(MAX_HEADER_LENGTH) + " bytes");
      }
      ResetHeader();
      std::memset(m_szHeader, 0, static_cast<std::size_t>(std::max(peeked_end, length)));
      Close();
      return {};
    }
    // Clear what the peeks saw of the body, so the block stands alone.
    if (peeked_end > length) {
      std::memset(m_szHeader + length, 0, static_cast<std::size_t>(peeked_end - length));
    }
    if (!IsInterimReply(std::string_view(m_szHeader, static_cast<std::size_t>(length)))) break;
    std::memset(m_szHeader, 0, static_cast<std::size_t>(length));
    budget -= length;
    length = 0;
  }
  // Folded lines become one line each, so every reader of the block sees whole fields.
  length = static_cast<int>(JoinFoldedLines(m_szHeader, static_cast<std::size_t>(length)));
  m_szHeader[length] = '\0';
  const std::string fault =
      HeaderFault(std::string_view(m_szHeader, static_cast<std::size_t>(length)));
  if (!fault.empty()) {
    // A reply whose framing or fields cannot be trusted is no reply at all.
    SetDetail("unusable reply from " + Peer() + ": " + fault);
    std::memset(m_szHeader, 0, static_cast<std::size_t>(length));
    Close();
    return {};
  }
  m_nHeaderLen = length;
  m_bHeaderRead = TRUE;
  m_nReadPos = 0;
  return GetHeader();
}

bool CHttpSocket::ReadOneHeader(int nLimit, int* pLength, int* pPeekedEnd, long* pPeeked) {
  // Peek at what has arrived, look for the empty line, and take from the socket exactly the
  // header's bytes: the body's first byte stays for Receive.
  int& length = *pLength;
  long& peeked = *pPeeked;
  bool complete = false;
  while (!complete && length < nLimit) {
    const int room = std::min(kPeekChunk, nLimit - length);
    peeked = m_hSocket.peek(m_szHeader + length, static_cast<std::size_t>(room));
    if (peeked <= 0) break;
    const int available = length + static_cast<int>(peeked);
    *pPeekedEnd = std::max(*pPeekedEnd, available);

    // The empty line may have begun in what was taken before ("\n" then "\r\n").
    const int scan_from = std::max(0, length - 2);
    const std::string_view seen(m_szHeader + scan_from,
                                static_cast<std::size_t>(available - scan_from));
    const std::size_t end = FindHeaderEnd(seen);
    int take = static_cast<int>(peeked);
    if (end != 0) {
      take = scan_from + static_cast<int>(end) - length;
      complete = true;
    }
    // The bytes are queued already, so these receives do not wait.
    while (take > 0) {
      const long got = m_hSocket.receive(m_szHeader + length, static_cast<std::size_t>(take));
      if (got <= 0) {
        complete = false;
        peeked = got;
        take = -1;
        break;
      }
      length += static_cast<int>(got);
      take -= static_cast<int>(got);
    }
    if (take < 0) break;
  }
  return complete;
}

std::string_view CHttpSocket::GetHeader() const {
  if (!m_bHeaderRead || m_nHeaderLen <= 0) return {};
  return {m_szHeader, static_cast<std::size_t>(m_nHeaderLen)};
}

int CHttpSocket::GetStatusCode() const {
  if (!m_bHeaderRead) return -1;
  return StatusCodeOf(GetHeader());
}

int CHttpSocket::GetHeaderValue(const std::string& strName, std::string& strValue) const {
  strValue.clear();
  if (!m_bHeaderRead || !FindHeaderValue(GetHeader(), strName, strValue)) return -1;
  return static_cast<int>(strValue.size());
}

ContentLength CHttpSocket::GetContentLength() const { return ReadContentLength(GetHeader()); }

int CHttpSocket::ReadLine(char* pDest, int nMax) {
  if (pDest == nullptr || nMax < 1) return -1;
  if (m_nReadPos >= m_nHeaderLen) {
    m_nReadPos = 0;
    return -1;
  }
  int copied = 0;
  while (copied < nMax && m_nReadPos < m_nHeaderLen) {
    const char c = m_szHeader[m_nReadPos++];
    pDest[copied++] = c;
    if (c == '\n') break;
  }
  return copied;
}

void CHttpSocket::ResetHeader() {
  if (m_nHeaderLen > 0) std::memset(m_szHeader, 0, static_cast<std::size_t>(m_nHeaderLen));
  m_bHeaderRead = FALSE;
  m_nHeaderLen = -1;
  m_nReadPos = 0;
}
