// CHttpSocket: one TCP connection to an HTTP server, direct or through an HTTP proxy's CONNECT
// tunnel, carrying exactly one GET request and its one response header. The body stays in the
// socket for the caller's Receive.
//
// Order of use: construct; set m_bUseProxy; BuildRequest; Create; SetTimeout (optional; before
// SendRequest it also bounds the wait for the header); Connect; SendRequest (sends, then reads
// the header block); GetStatusCode / GetHeaderValue / ReadLine; Receive until it returns 0 or
// less; Close; destroy. Make a new object for every attempt.
//
// After any failure of Create, Connect or SendRequest there is no header block, so
// GetStatusCode() reads -1: callers may judge an attempt by the status code alone, and
// GetErrorDetail() says in one line why it failed.
//
// Threads: an object belongs to the thread that made it. The one exception is Abort(), which
// any thread may call at any time (the download engine uses it to stop a worker or abandon a
// probe): it wakes a blocked Connect, SendRequest (header read included) or Receive at once and
// makes it fail, and every later operation fails fast. Abort never touches a descriptor that
// Close has released; the caller of Abort keeps the object itself alive meanwhile (the engine
// does so under its worker's lock). Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/HeaderFields.h"
#include "http/ProxyAuth.h"
#include "platform/net/byte_stream.h"
#include "quenlo/automation.h"

// Longest request text BuildRequest builds; a longer one is refused. Room for a URL of 32 KiB.
inline constexpr int MAX_REQUEST_LENGTH = 36 * 1024;
// Longest response header block (status line to the empty line) that is read; a longer one
// fails the attempt rather than spill into the body.
inline constexpr int MAX_HEADER_LENGTH = 64 * 1024;

class CHttpSocket {
 public:
  CHttpSocket();
  virtual ~CHttpSocket();  // Close
  CHttpSocket(const CHttpSocket&) = delete;
  CHttpSocket& operator=(const CHttpSocket&) = delete;

  // --- Connection (owner thread) ---

  // Creates the socket. 1 on success. When the system refuses a socket, shows the message box
  // "socket初始化失败!" / "Pemu" and returns 0 once it is dismissed; after Abort, 0 silently.
  int Create();

  // Dials `strHost`:`nPort` (the server, or the proxy when m_bUseProxy is set). Through a proxy
  // it then asks for a tunnel to `strServerHost`:`nServerPort` (a CONNECT request with a Host
  // field naming the same target) and reads the proxy's reply, bounded by SetTimeout when that
  // came before: any
  // 2xx status line of HTTP/1.0 or HTTP/1.1 opens the tunnel, and the server's reply is read
  // later by SendRequest. 1 when ready for SendRequest; 0 when the host is empty or does not
  // resolve, the connection fails, the tunnel target is not a sendable host, or the proxy
  // refuses (its reply then stays as the header block, so GetStatusCode gives the proxy's code).
  // A 407 with a Basic challenge is answered once with SetProxyCredentials' user and password.
  int Connect(const std::string& strHost, int nPort, const std::string& strServerHost,
              int nServerPort);
  // Called by every later Connect once `strHost` has resolved, right before it is dialled (a
  // proxy's second dial for its challenge included). Empty: none.
  void SetResolvedHook(std::function<void()> hook) { m_hSocket.set_resolved_hook(std::move(hook)); }

  // Releases the socket; the header block stays readable. Always 1.
  int Close();

  // One receive of at most `nSize` bytes of the body into `pBuffer`: the count received, 0 when
  // not connected or the peer has closed, -1 on error, time-out or abort (also for a null buffer
  // or a size below 1, which leave the connection as it was). On 0 or less from the socket the
  // connection is closed.
  int Receive(char* pBuffer, int nSize);

  // Waits at most `nMilliseconds` clock milliseconds for Receive to have something to return
  // without waiting (bytes, the end of the body or a failure). True when it has, also when not
  // connected; false when the time passed first.
  bool WaitForData(std::uint32_t nMilliseconds);

  // Bounds every later receive, the header read of SendRequest included, by `nMilliseconds`
  // clock milliseconds (0: no bound). Needs the socket of Create. 1 on success, 0 when there is
  // no socket or the value is negative.
  int SetTimeout(std::int32_t nMilliseconds);

  // From now on offers the server a window of at most `nBytes` (of the connection's bytes, TLS
  // records included): a server sending more than the caller will read sends little past it.
  // 1 on success, 0 when not connected or the system refuses.
  int LimitReceiveWindow(std::int64_t nBytes);

  // The user and password that answer a proxy's Basic challenge (407) to the tunnel request:
  // Connect then asks once more, on a new connection, with a Proxy-Authorization field. Set
  // before Connect; empty user: none. They go to the proxy only, never into a detail.
  // With `pMemory`, Connect sends the answer at once to a proxy (host and port) that took this
  // same answer before, notes a proxy that takes it after its challenge, and forgets one that
  // refuses it when sent at once (that attempt then fails as a refusal of the credentials).
  void SetProxyCredentials(const std::string& strUser, const std::string& strPassword,
                           std::shared_ptr<ProxyAuthMemory> pMemory = {});

  // Any thread: wakes and fails the owner's blocked call and every later one. See above.
  void Abort();

  BOOL IsConnected() const { return m_bConnected; }

  // --- Request and response (owner thread) ---

  // Builds the GET request for `strObject` on `strServer` (port `nPort`; the Host field names
  // the port unless it is 80, or 443 with m_bSecure), asking for bytes from `nFrom` to `nTo` when
  // `nFrom` is above 0 (open-ended when `nTo` is not above `nFrom`). Touches no socket. Returns the
  // request's length in bytes. Returns -1, leaving no request (SendRequest then fails), when the
  // server is empty, the object is empty, either holds a control character or a space, or the
  // request would be longer than MAX_REQUEST_LENGTH.
  //
  // `strIfRange`, when not empty, is sent as an "If-Range" field right after the Range field
  // (only when there is one): the server then sends the whole file instead of the range when
  // its validator no longer matches. A value holding a control character refuses the request.
  //
  // With `bExplicitRange` the Range field is sent for any `nFrom` of 0 or more and names `nTo`
  // as its last byte (bytes=nFrom-nTo; bytes=nFrom- when `nTo` is below `nFrom`), so that no
  // server sends past what the caller will read.
  int BuildRequest(const std::string& strServer, const std::string& strObject, std::int64_t nFrom,
                   std::int64_t nTo, int nPort, const std::string& strIfRange = {},
                   bool bExplicitRange = false);
  // The request built last, zero-terminated; empty when refused or none.
  const char* GetRequest() const { return m_szRequest; }

  // Sends the request, then reads the response header block (ReadHeader). 1 when the request
  // went out; 0 when not connected, there is no request or the send failed.
  int SendRequest();

  // Reads the header block once: up to and including the empty line, without taking a byte of
  // the body from the socket. Interim replies (1xx but 101) before it are read and dropped; a
  // folded line is joined to the field above with one space (JoinFoldedLines). Later calls
  // read nothing and return the same block. A connection that ends, fails, times out or is
  // aborted before the final reply's empty line, replies longer than MAX_HEADER_LENGTH in all
  // (interim ones included), or a block HeaderFault refuses, give no block and close the
  // connection. Returns the block (empty when none).
  std::string_view ReadHeader();
  std::string_view GetHeader() const;

  // The number in the status line after the protocol version (200 in "HTTP/1.1 200 OK"), read
  // from the block's characters 9 to 11: leading white space skipped, digits up to the first
  // other character, 0 when none comes (also for a block under 10 bytes). -1 when there is no
  // block.
  int GetStatusCode() const;

  // The value of header field `strName` (the name compared without regard to case, at the
  // start of a field line, white space around the value dropped) into `strValue`, and its
  // length. -1 with an empty value when there is no block or no such field; the first such
  // field counts.
  int GetHeaderValue(const std::string& strName, std::string& strValue) const;

  // The block's "Content-Length" (http/HeaderFields.h): none, one valid 64-bit value, or
  // invalid (two different values, not a number, negative, 2^63 or more, a NUL in it). None
  // when there is no block.
  ContentLength GetContentLength() const;

  // Why the most recent failed operation of this object failed, in one line: the resolver's
  // message with the host, "connection refused: HOST:PORT", unreachable or timed-out
  // connections, the proxy's status line when it refuses the tunnel, a reply cut short or
  // timed out, a request that could not be built or sent. Empty while nothing has failed.
  // Never holds anything from the request beyond host and port. Owner thread.
  const std::string& GetErrorDetail() const { return m_strErrorDetail; }
  // True when the last Connect failed because the server (or the proxy) refused the
  // connection. Owner thread.
  bool WasRefused() const { return m_bRefused; }

  // Copies the block's next line into `pDest`: stops after the LF, at the block's end or after
  // `nMax` bytes; no terminating zero is written. Returns the count. At the end of the block
  // (and when there is none) returns -1 and starts again from the top on the next call. -1 also
  // for a null `pDest` or `nMax` below 1.
  int ReadLine(char* pDest, int nMax);

  // Set by the caller before Connect: the address dialled is an HTTP proxy.
  BOOL m_bUseProxy;
  // Set by the caller before BuildRequest and Connect: the server speaks https. Connect then
  // runs TLS with the server (inside the tunnel through a proxy), verifying it as
  // `strServerHost`; the Host field leaves out port 443 instead of 80.
  BOOL m_bSecure;
  // Set by the caller before Connect: a PEM file of CA certificates trusted for https besides
  // the system's; empty for none.
  std::string m_strCaFile;

 private:
  void ResetHeader();
  // Reads one reply's header block into m_szHeader from *pLength on, at most up to `nLimit`
  // bytes: true once its empty line is in. *pPeekedEnd: how far the peeks wrote; *pPeeked:
  // the last peek's or receive's result (0 closed, below 0 failed).
  bool ReadOneHeader(int nLimit, int* pLength, int* pPeekedEnd, long* pPeeked);
  // "HOST:PORT" of the peer whose answer is awaited, "proxy HOST:PORT" for the proxy.
  std::string Peer() const;
  void SetDetail(std::string detail) { m_strErrorDetail = std::move(detail); }
  // The detail for a failed connect, send or receive, from the socket's last error.
  void SetSocketDetail(const char* doing);
  // The connection to the server stands (directly or through the tunnel): starts TLS when
  // m_bSecure. 1 when ready for SendRequest.
  int StartSession(const std::string& strServerHost);

  // Owner thread only.
  char m_szRequest[MAX_REQUEST_LENGTH + 1];
  int m_nRequestLen;
  char m_szHeader[MAX_HEADER_LENGTH + 1];
  int m_nPort;
  BOOL m_bConnected;
  int m_nReadPos;
  BOOL m_bHeaderRead;
  int m_nHeaderLen;
  std::string m_strHost;          // the address dialled (the proxy's, through a proxy)
  std::string m_strTarget;        // "HOST:PORT" of the server behind a tunnel; empty when direct
  bool m_bAwaitingProxy = false;  // the header being read is the proxy's answer
  std::string m_strErrorDetail;
  bool m_bRefused = false;        // the last connect was refused
  std::int32_t m_nTimeoutMs = 0;  // the bound SetTimeout set last
  std::string m_strProxyUser;
  std::string m_strProxyPassword;
  std::shared_ptr<ProxyAuthMemory> m_pProxyAuthMemory;  // null: no answer sent before a challenge

  // Its abort() is the one entry any thread may use.
  platform::ByteStream m_hSocket;
};
