#include "engine/RetryPolicy.h"

#include <algorithm>

#include "http/HeaderFields.h"

namespace {

constexpr std::uint32_t kBackoffFirstMs = 500;
constexpr std::uint32_t kBackoffMaxMs = 8000;
// The longest wait a "Retry-After" may ask for that is honoured.
constexpr std::int64_t kRetryAfterMaxSeconds = 30;

// The probe's next attempt is given this much longer: a slow server may answer it.
constexpr std::int32_t kProbeTimeoutStepMs = 1000;

}  // namespace

RetryRules RulesFor(RetryPath path) {
  RetryRules rules;
  switch (path) {
    case RetryPath::kSegmentWorker:
      // Five workers share one server: one turned away waits while the others go on.
      rules.waits_when_turned_away = true;
      rules.wait_free_while_progress = true;
      break;
    case RetryPath::kProbe:
      // Asked again at once, a busy server would see the attempts spent in a moment.
      rules.waits_when_turned_away = true;
      rules.ends_on_server_error = true;
      rules.timeout_step_ms = kProbeTimeoutStepMs;
      break;
    case RetryPath::kOneConnection: rules.waits_when_turned_away = true; break;
  }
  return rules;
}

RetryPolicy::RetryPolicy(RetryPath path, std::int32_t max_tries)
    : RetryPolicy(RulesFor(path), max_tries) {}

RetryPolicy::RetryPolicy(const RetryRules& rules, std::int32_t max_tries)
    : rules_(rules), max_tries_(max_tries) {}

bool RetryPolicy::TurnsAway(const AttemptOutcome& outcome) {
  switch (outcome.status) {
    case 408:  // the server gave up waiting for the request
    case 429:
    case 502:  // a gateway's server failed it for now
    case 503:
    case 504:  // a gateway's server did not answer in time
      return true;
    default: return outcome.status < 0 && outcome.refused;
  }
}

bool RetryPolicy::AttemptsLeft() const { return spent_ + (pending_ ? 1 : 0) < max_tries_; }

std::int32_t RetryPolicy::NextAttempt() const { return spent_ + (pending_ ? 1 : 0) + 1; }

RetryStep RetryPolicy::After(const AttemptOutcome& outcome, std::int64_t now) {
  if (pending_) {
    pending_ = false;
    ++spent_;
  }
  RetryStep step;
  if (outcome.status == 500 && rules_.ends_on_server_error) {
    ++spent_;
    step.ends = true;
    return step;
  }
  step.timeout_raise_ms = rules_.timeout_step_ms;
  // An answer taken means the server serves again: the next turn-away starts the back-off anew.
  if (outcome.taken) backoff_ = 0;
  if (!TurnsAway(outcome) || !rules_.waits_when_turned_away) {
    ++spent_;
    return step;
  }
  backoff_ = backoff_ == 0 ? kBackoffFirstMs : std::min(backoff_ * 2, kBackoffMaxMs);
  step.wait_ms = backoff_;
  // A Retry-After of 0 (or a date gone by) asks for no wait: the back-off stands, so a server
  // that says so is not asked again at once.
  if (outcome.status > 0 && !outcome.retry_after.empty()) {
    const std::int64_t seconds = ReadRetryAfter(outcome.retry_after, now);
    if (seconds > 0) {
      step.wait_ms = static_cast<std::uint32_t>(std::min(seconds, kRetryAfterMaxSeconds) * 1000);
    }
  }
  if (rules_.wait_free_while_progress) {
    step.cost = AttemptCost::kOneUnlessProgress;
    pending_ = true;
  } else {
    ++spent_;
  }
  return step;
}

void RetryPolicy::Waited(bool progressed) {
  if (!pending_) return;
  pending_ = false;
  if (!progressed) ++spent_;
}
