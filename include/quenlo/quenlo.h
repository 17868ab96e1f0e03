// The Quenlo control's automation interface as a host sees it: identifiers, member DISPIDs,
// event DISPIDs and the outcome codes of a download.
#pragma once

#include "quenlo/automation.h"

namespace quenlo {

inline constexpr const char* kControlProgId = "QUENLO.QuenloCtrl.1";
inline constexpr const char* kPropPageProgId = "QUENLO.QuenloPropPage.1";

// Fixed identifiers; never changed once published.
inline constexpr GUID kTypeLibId = {
    0x4c31224a, 0xd87b, 0x42e7, {0xaa, 0xc7, 0xc8, 0xa4, 0xc3, 0x87, 0xb5, 0x99}};
inline constexpr IID kDispatchIid = {
    0x98f92cc6, 0xaf58, 0x4470, {0x81, 0x29, 0x36, 0x57, 0x27, 0xb7, 0x69, 0x23}};
inline constexpr IID kEventsIid = {
    0x9be5d633, 0x55ff, 0x43f0, {0x86, 0xf0, 0x2a, 0xac, 0x47, 0xa5, 0x0b, 0xab}};
inline constexpr CLSID kControlClsid = {
    0x20e87397, 0xa15a, 0x4c6d, {0x9f, 0x00, 0xc5, 0x0b, 0xb2, 0x6c, 0xb9, 0x2f}};
inline constexpr CLSID kPropPageClsid = {
    0xf6d7a366, 0x0b35, 0x40c0, {0x8b, 0x17, 0xb3, 0xd3, 0xd1, 0x22, 0x6a, 0xb0}};

// One version for the type library's declaration, its registration, the control's class data
// and unregistration.
inline constexpr std::uint16_t kTypeLibMajor = 1;
inline constexpr std::uint16_t kTypeLibMinor = 0;

// _DQuenlo
inline constexpr DISPID kDispUseProxy = 1;
inline constexpr DISPID kDispStartDownload = 2;
inline constexpr DISPID kDispStopDownload = 3;
inline constexpr DISPID kDispGetRealDownloadUrl = 5;
inline constexpr DISPID kDispSetProxyInfo = 6;
inline constexpr DISPID kDispGetErrorCode = 7;
inline constexpr DISPID kDispGetErrorDesc = 8;
// () -> BSTR: one line saying why the last outcome came about; empty when there is nothing to
// add (a success, a stop). After GetRealDownloadUrl: empty when the address answered with a
// file, otherwise why it did not (the error code stays as it was).
inline constexpr DISPID kDispGetErrorDetail = 9;
inline constexpr DISPID kDispSetCaFile = 10;  // (BSTR sFile): CA certificates trusted for https
// (BSTR sChecksum): "sha256=HEX" (sha512, sha1, md5) the next downloads must match; "" for none
inline constexpr DISPID kDispSetChecksum = 11;

// _DQuenloEvents
inline constexpr DISPID kEventDownloadStarted = 1;
inline constexpr DISPID kEventDownloadFinished = 2;  // (BOOL bFinished)
inline constexpr DISPID kEventDownloadProgress = 3;  // (long lDownSize, long lTotalSize)
// (hyper lDownSize, hyper lTotalSize): the same progress with exact counts for a file of any
// size, fired beside DownloadProgress; lTotalSize is 0 when the server gives no size.
inline constexpr DISPID kEventDownloadProgress64 = 4;
// (BSTR sState): what the download does before its first byte: "resolving HOST", "connecting to
// HOST:PORT", "waiting for reply from HOST:PORT", "following redirect to URL", "attempt K of N".
inline constexpr DISPID kEventDownloadState = 5;

}  // namespace quenlo

// Outcome codes of a download, as GetErrorCode returns them.
enum QuenloErrorCode : std::int32_t {
  ERR_SUCCESS = 0,
  ERR_CONNECT = 1,
  ERR_REGISTRY = 2,
  ERR_FORCE_QUIT = 3,
  ERR_NO_MEMORY = 4,
  ERR_FILE_OPEN = 5,
  ERR_FILE_CREATE = 6,
  ERR_TIMEOUT = 7,
  ERR_CHECKSUM = 9,  // the finished file does not match an expected digest
  ERR_SETTING = 10,  // a value given to an extension method cannot be used; nothing was tried
};
