#include "http/HttpGet.h"

#include <algorithm>

int OpenGet(CHttpSocket& socket, const ParsedUrl& url, const ProxySettings& proxy,
            const GetRange& range, std::uint32_t nTimeoutMs, const std::string& strCaFile,
            const std::function<void(GetStep)>& onStep) {
  socket.m_bUseProxy = proxy.bUse ? TRUE : FALSE;
  socket.m_bSecure = url.nServiceType == URL_SERVICE_HTTPS ? TRUE : FALSE;
  socket.m_strCaFile = strCaFile;
  if (proxy.bUse) socket.SetProxyCredentials(proxy.strUser, proxy.strPassword, proxy.pAuthMemory);
  if (socket.BuildRequest(url.strServer, url.strObject, range.nFrom, range.nTo, url.nPort,
                          range.strIfRange, range.bExplicit) < 0) {
    return 0;
  }
  socket.Close();
  if (socket.Create() == 0) return 0;
  // Before connecting, so that a proxy that accepts but never answers cannot hold us.
  if (nTimeoutMs > 0) {
    socket.SetTimeout(static_cast<std::int32_t>(std::min<std::uint32_t>(nTimeoutMs, INT32_MAX)));
  }
  if (onStep) {
    onStep(GetStep::kResolving);
    socket.SetResolvedHook([&onStep] { onStep(GetStep::kConnecting); });
  }
  const int connected = proxy.bUse
                            ? socket.Connect(proxy.strHost, proxy.nPort, url.strServer, url.nPort)
                            : socket.Connect(url.strServer, url.nPort, url.strServer, url.nPort);
  // The hook refers to this call's step function.
  if (onStep) socket.SetResolvedHook({});
  if (connected == 0) return 0;
  if (onStep) onStep(GetStep::kAwaitingReply);
  if (socket.SendRequest() == 0) return 0;
  return socket.GetStatusCode() >= 0 ? 1 : 0;
}
