// Placeholder until the download engine lands.
#include "control/QuenloCtrl.h"
#include "platform/automation.h"

void CQuenloCtrl::StartDownload(const std::string&, const std::string&, const std::string&,
                                const std::string&) {}

void CQuenloCtrl::StopDownload() {}

BSTR CQuenloCtrl::GetRealDownloadUrl(const std::string& sUrl, const std::string&,
                                     const std::string&) {
  return platform::alloc_bstr(sUrl);
}
