#include "control/ControlEvents.h"

#include <new>
#include <utility>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"

namespace {

class ControlEvents final : public DownloadEvents {
 public:
  explicit ControlEvents(std::shared_ptr<ControlLink> link) : link_(std::move(link)) {}

  void Progress(std::int32_t down, std::int32_t total) override {
    if (ControlRef control = link_->Acquire()) control->FireDownloadProgress(down, total);
  }
  void Progress64(std::int64_t down, std::int64_t total) override {
    if (ControlRef control = link_->Acquire()) control->FireDownloadProgress64(down, total);
  }
  void State(const std::string& text) override {
    if (ControlRef control = link_->Acquire()) control->FireDownloadState(text);
  }
  void Outcome(std::int32_t code, const std::string& detail) override {
    SetOutcome(code, detail);
    link_->SetOutcome(code, detail);
  }
  void Finished(std::int32_t code, const std::string& detail) override {
    Outcome(code, detail);
    if (ControlRef control = link_->Acquire()) control->FireDownloadFinished(code == ERR_SUCCESS);
  }

 private:
  const std::shared_ptr<ControlLink> link_;
};

}  // namespace

std::shared_ptr<DownloadEvents> ControlDownloadEvents(std::shared_ptr<ControlLink> link) {
  try {
    return std::make_shared<ControlEvents>(std::move(link));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
