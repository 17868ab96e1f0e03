// What follows a failed attempt on each path: the wait, whether the attempt counts against the
// limit, whether the path ends; the back-off from one attempt to the next; the attempt limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RetryPolicy.h"

namespace {

// Tue, 14 Nov 2023 22:13:20 GMT.
constexpr std::int64_t kNow = 1700000000;

struct Cell {
  std::uint32_t wait_ms = 0;
  AttemptCost cost = AttemptCost::kOne;
  bool ends = false;
  std::int32_t timeout_raise_ms = 0;
};

constexpr Cell kAtOnce{};                                       // the next attempt at once, counted
constexpr Cell kProbeAgain{0, AttemptCost::kOne, false, 1000};  // at once, a second longer
constexpr Cell kEnds{0, AttemptCost::kOne, true, 0};
// Waits, counted only when the download made no progress meanwhile.
constexpr Cell Waits(std::uint32_t ms) { return {ms, AttemptCost::kOneUnlessProgress, false, 0}; }

AttemptOutcome Answer(std::int32_t status, const char* retry_after = "") {
  AttemptOutcome outcome;
  outcome.status = status;
  outcome.retry_after = retry_after;
  return outcome;
}

AttemptOutcome Refused() {
  AttemptOutcome outcome;
  outcome.refused = true;
  return outcome;
}

AttemptOutcome Taken(std::int32_t status) {
  AttemptOutcome outcome = Answer(status);
  outcome.taken = true;
  return outcome;
}

TEST(RetryPolicy, FirstFailedAttemptOnEachPath) {
  struct Row {
    const char* name;
    AttemptOutcome outcome;
    Cell segment;
    Cell probe;
    Cell one_connection;
  };
  // Turned away: every path waits `ms`; the segment workers' wait is free while the download
  // progresses, the probe's next attempt is given a second longer.
  const auto turned_away = [](const char* name, AttemptOutcome outcome, std::uint32_t ms) {
    return Row{name,
               outcome,
               Waits(ms),
               {ms, AttemptCost::kOne, false, 1000},
               {ms, AttemptCost::kOne, false, 0}};
  };
  const Row rows[] = {
      turned_away("refused", Refused(), 500),
      {"no answer (time-out)", Answer(-1), kAtOnce, kProbeAgain, kAtOnce},
      turned_away("429", Answer(429), 500),
      turned_away("503", Answer(503), 500),
      turned_away("502", Answer(502), 500),
      turned_away("504", Answer(504), 500),
      turned_away("408", Answer(408), 500),
      turned_away("503 Retry-After 12", Answer(503, "12"), 12000),
      turned_away("429 Retry-After 12", Answer(429, "12"), 12000),
      turned_away("502 Retry-After 12", Answer(502, "12"), 12000),
      turned_away("503 Retry-After IMF-fixdate", Answer(503, "Tue, 14 Nov 2023 22:13:32 GMT"),
                  12000),
      turned_away("503 Retry-After RFC 850 date", Answer(503, "Tuesday, 14-Nov-23 22:13:32 GMT"),
                  12000),
      turned_away("503 Retry-After asctime date", Answer(503, "Tue Nov 14 22:13:32 2023"), 12000),
      turned_away("503 Retry-After 120: capped", Answer(503, "120"), 30000),
      turned_away("503 Retry-After a date 2 min ahead: capped",
                  Answer(503, "Tue, 14 Nov 2023 22:15:20 GMT"), 30000),
      turned_away("503 Retry-After 0: the back-off", Answer(503, "0"), 500),
      turned_away("503 Retry-After a date gone by: the back-off",
                  Answer(503, "Tue, 14 Nov 2023 22:00:00 GMT"), 500),
      turned_away("503 Retry-After unreadable: the back-off", Answer(503, "soon"), 500),
      {"500", Answer(500), kAtOnce, kEnds, kAtOnce},
      {"404", Answer(404), kAtOnce, kProbeAgain, kAtOnce},
      {"404 with Retry-After", Answer(404, "12"), kAtOnce, kProbeAgain, kAtOnce},
      {"2xx that cannot be used", Answer(200), kAtOnce, kProbeAgain, kAtOnce},
      {"body dropped part way", Taken(206), kAtOnce, kProbeAgain, kAtOnce},
  };
  const struct {
    const char* name;
    RetryPath path;
    Cell Row::*cell;
  } paths[] = {
      {"segment worker", RetryPath::kSegmentWorker, &Row::segment},
      {"probe", RetryPath::kProbe, &Row::probe},
      {"one connection", RetryPath::kOneConnection, &Row::one_connection},
  };
  for (const auto& row : rows) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(row.name) + " on the " + path.name + " path");
      const Cell& want = row.*path.cell;
      RetryPolicy policy(path.path, 10);
      const RetryStep step = policy.After(row.outcome, kNow);
      EXPECT_EQ(step.wait_ms, want.wait_ms);
      EXPECT_EQ(step.cost, want.cost);
      EXPECT_EQ(step.ends, want.ends);
      EXPECT_EQ(step.timeout_raise_ms, want.timeout_raise_ms);
      EXPECT_EQ(policy.NextAttempt(), 2) << "until a wait says otherwise, the attempt counts";
    }
  }
}

TEST(RetryPolicy, BackOffDoublesBetweenTakenAnswers) {
  const struct {
    const char* name;
    std::vector<AttemptOutcome> outcomes;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {"doubles to 8 s",
       {Answer(503), Refused(), Answer(429), Answer(503), Answer(503), Answer(503), Answer(503)},
       {500, 1000, 2000, 4000, 8000, 8000, 8000}},
      {"a Retry-After wait still doubles what follows",
       {Answer(503), Answer(503, "12"), Answer(503)},
       {500, 12000, 2000}},
      {"an answer taken starts it anew",
       {Answer(503), Answer(503), Taken(206), Answer(503)},
       {500, 1000, 0, 500}},
      {"a failure that is no turn-away leaves it",
       {Answer(503), Answer(404), Answer(503)},
       {500, 0, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.outcomes.size(), c.waits.size());
    RetryPolicy policy(RetryPath::kSegmentWorker, 100);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(policy.After(c.outcomes[i], kNow).wait_ms, c.waits[i]) << "outcome " << i;
      policy.Waited(false);
    }
  }
}

TEST(RetryPolicy, TheLimitCountsEveryFailedAttempt) {
  // Each outcome over and over on each path: ten attempts; a turn-away waited out with no
  // progress counts too.
  for (const RetryPath path :
       {RetryPath::kSegmentWorker, RetryPath::kProbe, RetryPath::kOneConnection}) {
    for (const AttemptOutcome& outcome : {Answer(404), Answer(-1), Taken(206), Answer(503)}) {
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", status " +
                   std::to_string(outcome.status));
      RetryPolicy policy(path, 10);
      int made = 0;
      for (; policy.AttemptsLeft() && made < 100; ++made) {
        if (policy.After(outcome, kNow).cost == AttemptCost::kOneUnlessProgress) {
          policy.Waited(false);
        }
      }
      EXPECT_EQ(made, 10);
    }
  }
}

TEST(RetryPolicy, AWaitWhileTheDownloadProgressesSpendsNothing) {
  RetryPolicy policy(RetryPath::kSegmentWorker, 3);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(policy.After(Answer(503), kNow).cost, AttemptCost::kOneUnlessProgress);
    EXPECT_EQ(policy.NextAttempt(), 2) << "during the wait the attempt counts";
    policy.Waited(true);
  }
  EXPECT_EQ(policy.NextAttempt(), 1);
  // Without progress the waits count; an attempt left pending counts at the next judgement.
  policy.After(Answer(503), kNow);
  policy.Waited(false);
  policy.After(Refused(), kNow);
  policy.After(Answer(404), kNow);
  EXPECT_FALSE(policy.AttemptsLeft());
  EXPECT_EQ(policy.NextAttempt(), 4);
}

TEST(RetryPolicy, NoAttemptBelowALimitOfOne) {
  for (const std::int32_t limit : {0, -1, -10}) {
    EXPECT_FALSE(RetryPolicy(RetryPath::kProbe, limit).AttemptsLeft()) << limit;
  }
  RetryPolicy one(RetryPath::kOneConnection, 1);
  EXPECT_TRUE(one.AttemptsLeft());
  one.After(Taken(200), kNow);
  EXPECT_FALSE(one.AttemptsLeft());
}

TEST(RetryPolicy, WhetherAPathWaitsIsItsSetting) {
  // The probe's rules with waits: a turn-away waits and counts at once; a 500 still ends it.
  RetryRules rules = RulesFor(RetryPath::kProbe);
  rules.waits_when_turned_away = true;
  RetryPolicy policy(rules, 10);
  RetryStep step = policy.After(Answer(503), kNow);
  EXPECT_EQ(step.wait_ms, 500u);
  EXPECT_EQ(step.cost, AttemptCost::kOne);
  EXPECT_EQ(step.timeout_raise_ms, 1000);
  EXPECT_EQ(policy.After(Answer(429, "Tue, 14 Nov 2023 22:13:25 GMT"), kNow).wait_ms, 5000u);
  EXPECT_EQ(policy.After(Refused(), kNow).wait_ms, 2000u);
  EXPECT_EQ(policy.NextAttempt(), 4);
  EXPECT_TRUE(policy.After(Answer(500), kNow).ends);
  // The segment workers' rules without waits: every turn-away counts and goes on at once.
  rules = RulesFor(RetryPath::kSegmentWorker);
  rules.waits_when_turned_away = false;
  RetryPolicy at_once(rules, 10);
  step = at_once.After(Answer(503, "12"), kNow);
  EXPECT_EQ(step.wait_ms, 0u);
  EXPECT_EQ(step.cost, AttemptCost::kOne);
}

}  // namespace
