// What follows a failed attempt, for every path that makes attempts: whether the next one waits
// and how long, whether the attempt counts against the limit, and whether the path ends at once.
// Pure: it opens no connection, runs no thread and reads no clock; the caller passes in what the
// attempt saw and the time. Each path has its rules (RulesFor); one RetryPolicy object follows
// one run of attempts, on the one thread that makes them.
#pragma once

#include <cstdint>
#include <string_view>

// The attempts a download's probe and each of its transfers may make, and the real-address
// probe's. A download keeps its own limit in its task's m_nMaxTries.
inline constexpr std::int32_t kDefaultMaxTries = 10;

// The paths that make attempts.
enum class RetryPath {
  kSegmentWorker,  // a segment worker's connections for its range
  kProbe,          // the probe of the server: the download's, and the real address's
  kOneConnection,  // one connection for the whole file (size unknown, or ranges ignored)
};

// How one path treats a failed attempt.
struct RetryRules {
  // A turned-away attempt (refused connection, 408, 429, 502, 503, 504) waits before the next one:
  // what its Retry-After asks (30 s at most), else a back-off that doubles from 0.5 s to 8 s with
  // each turn-away since the last answer taken. False: the next attempt follows at once.
  bool waits_when_turned_away = false;
  // Such a wait spends no attempt when the download made progress meanwhile.
  bool wait_free_while_progress = false;
  // A 500 ends the path at once.
  bool ends_on_server_error = false;
  // Milliseconds the next attempt's time-out grows by after a failed attempt.
  std::int32_t timeout_step_ms = 0;
};

// The rules `path` follows.
RetryRules RulesFor(RetryPath path);

// What one attempt saw.
struct AttemptOutcome {
  std::int32_t status = -1;      // the answer's status; -1: no answer header came
  bool refused = false;          // no answer because the connection was refused
  bool taken = false;            // the answer was taken and its body received, whole or not
  std::string_view retry_after;  // the answer's Retry-After value; empty: none. Not kept
};

// Whether an attempt counts against the limit.
enum class AttemptCost {
  kOne,                // it does
  kOneUnlessProgress,  // it does unless the download made progress during the wait (Waited)
};

// What follows one attempt.
struct RetryStep {
  bool ends = false;          // no further attempt, whatever the limit
  std::uint32_t wait_ms = 0;  // clock milliseconds before the next attempt; 0: at once
  AttemptCost cost = AttemptCost::kOne;
  std::int32_t timeout_raise_ms = 0;  // what the next attempt's time-out grows by
};

class RetryPolicy {
 public:
  // Follows attempts of `path` (or under `rules`), at most `max_tries` of them; none when it is
  // below 1.
  RetryPolicy(RetryPath path, std::int32_t max_tries);
  RetryPolicy(const RetryRules& rules, std::int32_t max_tries);

  // True when the outcome is a server (or a gateway) turning the attempt away for now: a refused
  // connection, 408, 429, 502, 503 or 504.
  static bool TurnsAway(const AttemptOutcome& outcome);

  // True while the limit allows another attempt.
  bool AttemptsLeft() const;
  // The number of the coming attempt, from 1.
  std::int32_t NextAttempt() const;
  std::int32_t MaxTries() const { return max_tries_; }

  // Judges an attempt that did not finish the path's work, `now` being seconds since the epoch
  // (for a Retry-After date). A cost of kOne is counted at once; kOneUnlessProgress waits for
  // Waited, and counts in full if the next After comes first.
  RetryStep After(const AttemptOutcome& outcome, std::int64_t now);
  // After the wait of a step whose cost is kOneUnlessProgress: `progressed` tells whether the
  // download made progress meanwhile, which leaves the attempt uncounted.
  void Waited(bool progressed);

 private:
  RetryRules rules_;
  std::int32_t max_tries_ = 0;
  std::int32_t spent_ = 0;     // attempts counted
  bool pending_ = false;       // one more, unless Waited hears of progress
  std::uint32_t backoff_ = 0;  // the last back-off wait; 0: none since the last taken answer
};
