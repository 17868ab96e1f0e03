// Take-over decisions on pictures of the slots: which idle slot takes which range from where, a
// slow tail fetched again, or nothing; how slow connections are told; and whether the probe's
// connection keeps a new download's whole file after its sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/TakeOver.h"

namespace {

constexpr std::int64_t M = 1 << 20;
constexpr std::uint32_t kNow = 100000;

// Five slots of a mebibyte each, every range done and no worker running.
TakeOverSnapshot AllDone() {
  TakeOverSnapshot s;
  s.now = kNow;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    s.slots[i].current = s.slots[i].stop = (i + 1) * M;
    s.slots[i].received_end = s.slots[i].stop;
    s.history[i].grew_tick = kNow;
  }
  return s;
}

// Slot `i` fetches its range from `current` on, having told `speed` bytes per second.
void Receiving(TakeOverSnapshot& s, int i, std::int64_t current, std::int64_t speed) {
  SlotView& slot = s.slots[i];
  slot.current = current;
  slot.received_end = current;
  slot.running = true;
  slot.receiving = true;
  slot.speed = speed;
}

// Slot `i`'s worker ended with its range unfinished at `current`.
void Ended(TakeOverSnapshot& s, int i, std::int64_t current) {
  s.slots[i].current = current;
  s.slots[i].received_end = current;
}

struct Case {
  std::string name;
  std::function<void(TakeOverSnapshot&)> setup;
  TakeOverKind kind;
  int thief = -1;
  int donor = -1;
  std::int64_t from = 0;
  int first_thief = 0;
};

TEST(TakeOver, ChoosesWhichIdleSlotTakesWhichRangeFromWhere) {
  using K = TakeOverKind;
  const Case cases[] = {
      {"every range done", [](TakeOverSnapshot&) {}, K::kNone},
      {"a range whose worker ended is taken whole from its position",
       [](TakeOverSnapshot& s) { Ended(s, 2, 2 * M + 100); }, K::kUnserved, 0, 2, 2 * M + 100},
      {"a worker waiting for a busy server gives up its whole range",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M + 100, 0);
         s.slots[2].receiving = false;
         s.slots[2].waiting = true;
       },
       K::kUnserved, 0, 2, 2 * M + 100},
      {"a worker without a transfer that took nothing for 2 s is not serving its range",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 0);
         s.slots[2].receiving = false;
         s.history[2].grew_tick = kNow - 2000;
       },
       K::kUnserved, 0, 2, 2 * M},
      {"nor waits for a worker that took nothing for just under 2 s",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 0);
         s.slots[2].receiving = false;
         s.history[2].grew_tick = kNow - 1999;
       },
       K::kNone},
      {"a transfer whose speed is not known yet is left alone",
       [](TakeOverSnapshot& s) { Receiving(s, 2, 2 * M, 0); }, K::kNone},
      {"a thief of unknown speed takes half",
       [](TakeOverSnapshot& s) { Receiving(s, 2, 2 * M, 1000000); }, K::kSplit, 0, 2,
       2 * M + M / 2},
      {"a thief three times as fast leaves the donor a quarter",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 1000000);
         s.slots[0].speed = 3000000;
       },
       K::kSplit, 0, 2, 2 * M + M / 4},
      {"the donor keeps the bytes it has received above the split",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 1000000);
         s.slots[2].received_end = 2 * M + 700000;
       },
       K::kSplit, 0, 2, 2 * M + 700000},
      {"a share under the minimum is not worth a connection",
       [](TakeOverSnapshot& s) { Receiving(s, 2, 3 * M - 400000, 1000000); }, K::kNone},
      {"a connection slow for 3 s has its small tail above what it holds fetched again",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 3 * M - 400000, 1000000);
         s.slots[2].received_end = 3 * M - 350000;
         s.history[2].slow_since = kNow - 3000;
       },
       K::kSlowTail, 0, 2, 3 * M - 350000},
      {"but not when it has been slow for under 3 s",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 3 * M - 400000, 1000000);
         s.history[2].slow_since = kNow - 2999;
       },
       K::kNone},
      {"a split saving under 100 ms is not worth a connection",
       [](TakeOverSnapshot& s) { Receiving(s, 2, 2 * M, 20000000); }, K::kNone},
      {"a transfer under way is judged by what it brought since its first answer",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 20000000);  // told long ago; it trickles now
         s.slots[2].taken_since = kNow - 1000;
         s.slots[2].taken = 100000;
       },
       K::kSplit, 0, 2, 2 * M + M / 2},
      {"until that has run 20 ms",
       [](TakeOverSnapshot& s) {
         Receiving(s, 2, 2 * M, 20000000);
         s.slots[2].taken_since = kNow - 19;
         s.slots[2].taken = 100;
       },
       K::kNone},
      {"a stalled transfer ranks above ranges of known speed and is split in half",
       [](TakeOverSnapshot& s) {
         Receiving(s, 1, M, 1000000);
         s.history[1].grew_tick = kNow - 2000;
         Receiving(s, 3, 3 * M, 100000);
       },
       K::kSplit, 0, 1, M + M / 2},
      {"a range nobody serves ranks above every served one, the largest first",
       [](TakeOverSnapshot& s) {
         Ended(s, 1, 2 * M - 100);
         Ended(s, 3, 3 * M + 100);
         Receiving(s, 2, 2 * M, 100000);
       },
       K::kUnserved, 0, 3, 3 * M + 100},
      {"among ranges of known speed the one with the most time left",
       [](TakeOverSnapshot& s) {
         Receiving(s, 1, M, 2000000);              // half a second left
         Receiving(s, 3, 4 * M - 800000, 500000);  // 1.6 s left
       },
       K::kSplit, 0, 3, 4 * M - 400000},
      {"a slot whose range was taken from it whole takes nothing",
       [](TakeOverSnapshot& s) {
         s.history[0].robbed = true;
         Ended(s, 2, 2 * M);
       },
       K::kUnserved, 1, 2, 2 * M},
      {"a slot whose worker still runs is not idle",
       [](TakeOverSnapshot& s) {
         s.slots[0].running = s.slots[1].running = true;
         s.history[3].robbed = s.history[4].robbed = true;
         Ended(s, 2, 2 * M);
       },
       K::kNone},
      {"the search starts at the first slot asked", [](TakeOverSnapshot& s) { Ended(s, 2, 2 * M); },
       K::kUnserved, 3, 2, 2 * M, 2},
      {"no range moves while one connection carries the whole file",
       [](TakeOverSnapshot& s) {
         Ended(s, 2, 2 * M);
         s.one_connection = true;
       },
       K::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeOverSnapshot s = AllDone();
    c.setup(s);
    const TakeOverDecision d = ChooseTakeOver(s, c.first_thief);
    EXPECT_EQ(d.kind, c.kind);
    if (c.kind == K::kNone) continue;
    EXPECT_EQ(d.thief, c.thief);
    EXPECT_EQ(d.donor, c.donor);
    EXPECT_EQ(d.from, c.from);
  }
}

TEST(TakeOver, ACheaperConnectionMakesSmallerSharesWorthTaking) {
  TakeOverSnapshot s = AllDone();
  Receiving(s, 2, 3 * M - 400000, 1000000);  // a 200000-byte share, 200 ms of the donor's
  EXPECT_EQ(ChooseTakeOver(s).kind, TakeOverKind::kNone);
  s.cost.min_share_bytes = 100000;
  const TakeOverDecision d = ChooseTakeOver(s);
  EXPECT_EQ(d.kind, TakeOverKind::kSplit);
  EXPECT_EQ(d.from, 3 * M - 200000);
  s.cost.min_saving_ms = 250;
  EXPECT_EQ(ChooseTakeOver(s).kind, TakeOverKind::kNone);
}

TEST(TakeOver, MayComeWhileAnIdleSlotAndAnUnfinishedRangeBothExist) {
  TakeOverSnapshot s = AllDone();
  EXPECT_FALSE(TakeOverMayCome(s));  // nothing left
  Receiving(s, 2, 2 * M, 0);
  EXPECT_TRUE(TakeOverMayCome(s));  // whatever the donor's speed
  s.one_connection = true;
  EXPECT_FALSE(TakeOverMayCome(s));
  s.one_connection = false;
  for (int i : {0, 1, 3}) s.history[i].robbed = true;
  s.slots[4].running = true;
  EXPECT_FALSE(TakeOverMayCome(s));  // no slot idle
}

TEST(TakeOver, SpeedOfATransferUnderWayIsWhatItBroughtSinceItsFirstAnswer) {
  SlotView slot;
  slot.speed = 5000;
  slot.taken = 300000;
  EXPECT_EQ(SlotSpeed(slot, kNow), 5000);  // no transfer under way: the told speed
  slot.receiving = true;
  EXPECT_EQ(SlotSpeed(slot, kNow), 5000);  // no answer yet
  slot.taken_since = kNow - 1500;
  EXPECT_EQ(SlotSpeed(slot, kNow), 200000);
  slot.taken_since = kNow - 19;
  EXPECT_EQ(SlotSpeed(slot, kNow), 5000);  // too young to judge
  slot.taken_since = kNow + 100;           // stamped after the picture's clock
  EXPECT_EQ(SlotSpeed(slot, kNow), 5000);
  // Across the clock's wrap.
  slot.taken_since = 0xFFFFFF00u;
  EXPECT_EQ(SlotSpeed(slot, 0x000002E8u), 300000);
}

TEST(TakeOver, SampleTellsGrowthAndConnectionsFarSlowerThanTheOthers) {
  TakeOverSnapshot s = AllDone();
  Receiving(s, 0, 0, 1000000);
  Receiving(s, 1, M, 1000000);
  Receiving(s, 2, 2 * M, 1000000);
  Receiving(s, 3, 3 * M, 99999);   // under a tenth of the median
  Receiving(s, 4, 4 * M, 100000);  // a tenth exactly
  for (int i = 0; i < SEGMENT_COUNT; ++i) s.history[i].sampled_at = s.slots[i].current;
  for (SlotHistory& h : s.history) h.grew_tick = kNow - 10;

  NoteSample(s.slots, kNow, s.history);
  EXPECT_EQ(s.history[3].slow_since, kNow);
  for (int i : {0, 1, 2, 4}) EXPECT_EQ(s.history[i].slow_since, 0u) << i;
  // Nothing grew: the ticks stay.
  EXPECT_EQ(s.history[0].grew_tick, kNow - 10);

  // Bytes received but not yet written are growth; a slow connection stays slow since it
  // first was.
  s.slots[0].taken = 4096;
  NoteSample(s.slots, kNow + 500, s.history);
  EXPECT_EQ(s.history[0].grew_tick, kNow + 500);
  EXPECT_EQ(s.history[0].sampled_at, 4096);
  EXPECT_EQ(s.history[3].slow_since, kNow);

  // A connection that took nothing for 2 s is slow whatever speed it told.
  s.history[1].grew_tick = kNow - 1000;
  NoteSample(s.slots, kNow + 1000, s.history);
  EXPECT_EQ(s.history[1].slow_since, kNow + 1000);
  // Once faster again, or done, or no longer receiving, it is not.
  s.slots[3].speed = 1000000;
  s.slots[1].current = s.slots[1].stop;
  NoteSample(s.slots, kNow + 1100, s.history);
  EXPECT_EQ(s.history[3].slow_since, 0u);
  EXPECT_EQ(s.history[1].slow_since, 0u);
}

TEST(TakeOver, SampleMarksNothingSlowWithoutAKnownSpeedAndNeverStampsZero) {
  TakeOverSnapshot s = AllDone();
  Receiving(s, 0, 0, 0);
  s.history[0].grew_tick = 0;
  s.history[0].sampled_at = 0;
  NoteSample(s.slots, 5000, s.history);  // stalled, but nobody's speed is known
  EXPECT_EQ(s.history[0].slow_since, 0u);
  Receiving(s, 1, M, 1000000);
  Receiving(s, 2, 2 * M, 1000000);
  s.history[0].grew_tick = 0xFFFFF000u;  // stalled across the clock's wrap
  NoteSample(s.slots, 0, s.history);
  EXPECT_EQ(s.history[0].slow_since, 1u);  // 0 would mean "not slow"
}

TEST(TakeOver, TheProbesConnectionKeepsTheFileWhenItWouldHaveItBeforeNewConnections) {
  struct Row {
    const char* name;
    FirstSample sample;
    bool keeps;
  };
  // Half, three quarters and end of the sample; microseconds from half to end; position;
  // reply time; length.
  const Row rows[] = {
      {"it has every byte already", {0, 0, 2 * M, 5000, 0, 40000, 2 * M}, true},
      {"its position is at the end", {0, 0, 0, 5000, 2 * M, 40000, 2 * M}, true},
      // 200000 bytes in 5 ms is 1.6 MB more in the 40 ms a new connection needs.
      {"it streams fast enough", {100000, 200000, 300000, 5000, 0, 40000, 1900000}, true},
      {"it streams, but not quite fast enough",
       {100000, 200000, 300000, 5000, 0, 40000, 1900001},
       false},
      {"a burst that stalled in the last quarter",
       {100000, 300000, 300000, 5000, 0, 4000000, 1900000},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FirstConnectionKeepsFile(row.sample), row.keeps);
  }
}

TEST(TakeOver, TheSampleLastsAnEighthOfTheReplyTimeWithinItsBounds) {
  EXPECT_EQ(SampleDurationUs(-5), kSampleMinUs);
  EXPECT_EQ(SampleDurationUs(8000), kSampleMinUs);
  EXPECT_EQ(SampleDurationUs(80000), 10000);
  EXPECT_EQ(SampleDurationUs(800000), kSampleMaxUs);
}

}  // namespace
