#include "control/ControlEvents.h"

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"

namespace {

class ControlEvents final : public DownloadEvents {
 public:
  void Progress(std::int32_t down, std::int32_t total) override {
    if (ControlRef control = AcquireControl()) control->FireDownloadProgress(down, total);
  }
  void Progress64(std::int64_t down, std::int64_t total) override {
    if (ControlRef control = AcquireControl()) control->FireDownloadProgress64(down, total);
  }
  void State(const std::string& text) override {
    if (ControlRef control = AcquireControl()) control->FireDownloadState(text);
  }
  void Outcome(std::int32_t code, const std::string& detail) override { SetOutcome(code, detail); }
  void Finished(std::int32_t code, const std::string& detail) override {
    SetOutcome(code, detail);
    if (ControlRef control = AcquireControl()) control->FireDownloadFinished(code == ERR_SUCCESS);
  }
};

}  // namespace

std::shared_ptr<DownloadEvents> ControlDownloadEvents() {
  // Each job holds its own reference, so a job outliving this one still reports safely.
  static const std::shared_ptr<DownloadEvents> events = std::make_shared<ControlEvents>();
  return events;
}
