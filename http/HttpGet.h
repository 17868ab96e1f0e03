// One way to open a GET: the proxy settings of a download, and the call that builds the
// request, connects (directly or through the proxy's tunnel), sends the request and reads the
// answer header, so that no caller needs to know whether a proxy is in the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/HttpSocket.h"
#include "http/ParseUrl.h"
#include "http/ProxyAuth.h"

// Where and how a download reaches its servers. The user and password answer a proxy's Basic
// challenge; they are sent to the proxy alone, and never shown or stored by the HTTP client.
// With pAuthMemory, an answer the proxy accepted is sent at once by later tunnels that share the
// memory (copies of the settings do); null: every tunnel waits for the challenge.
struct ProxySettings {
  bool bUse = false;
  std::string strHost;
  std::int32_t nPort = 0;
  std::string strUser;
  std::string strPassword;
  std::shared_ptr<ProxyAuthMemory> pAuthMemory;
};

// What to ask the server for: the bytes from `nFrom` to `nTo` (as BuildRequest takes them) and
// an If-Range validator (empty: none). With `bExplicit` the Range field is sent for any start,
// 0 included, and ends at `nTo` itself (open-ended only when `nTo` is below `nFrom`).
struct GetRange {
  std::int64_t nFrom = 0;
  std::int64_t nTo = 0;
  std::string strIfRange;
  bool bExplicit = false;
};

// What OpenGet is about to do, for a caller that tells its user: resolve the name of the server
// or the proxy (kResolving), dial it once resolved (kConnecting), then, connected, send the
// request and wait for the answer header (kAwaitingReply).
enum class GetStep { kResolving, kConnecting, kAwaitingReply };

// Opens the GET of `url` on `socket`, a new object or one whose earlier attempt is over: builds
// the request, creates the socket, bounds every receive by `nTimeoutMs` clock milliseconds
// (0: no bound), the proxy's answer to the tunnel request and the TLS handshake included,
// connects to the server or through `proxy`'s tunnel (answering a Basic challenge with its
// credentials), runs TLS for an https URL (trusting `strCaFile` besides the system's
// certificates when it is not empty), sends the request and reads the answer header.
//
// Returns 1 when the header was read: GetStatusCode gives the server's status and the body
// waits for Receive. Returns 0 otherwise: GetErrorDetail says why, and GetStatusCode is -1, or
// the proxy's status when it refused the tunnel. The socket's owner thread; Abort from any
// thread ends it at once.
int OpenGet(CHttpSocket& socket, const ParsedUrl& url, const ProxySettings& proxy,
            const GetRange& range, std::uint32_t nTimeoutMs, const std::string& strCaFile = {},
            const std::function<void(GetStep)>& onStep = {});
