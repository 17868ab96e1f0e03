#include "engine/TakeOver.h"

#include <algorithm>
#include <utility>

std::uint32_t TicksSince(std::uint32_t now, std::uint32_t tick) {
  const auto age = static_cast<std::int32_t>(now - tick);
  return age > 0 ? static_cast<std::uint32_t>(age) : 0;
}

std::int64_t SlotSpeed(const SlotView& slot, std::uint32_t now) {
  if (slot.receiving && slot.taken_since != 0) {
    const std::uint32_t elapsed = TicksSince(now, slot.taken_since);
    if (elapsed >= kLiveSpeedAfterMs) return slot.taken * 1000 / elapsed;
  }
  return slot.speed;
}

void NoteSample(const SlotView (&slots)[SEGMENT_COUNT], std::uint32_t now,
                SlotHistory (&history)[SEGMENT_COUNT]) {
  std::int64_t speeds[SEGMENT_COUNT];
  int n = 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    // Bytes received count as growth too: a worker gathers them before they are written.
    const std::int64_t at = slots[i].current + slots[i].taken;
    if (at != history[i].sampled_at) {
      history[i].sampled_at = at;
      history[i].grew_tick = now;
    }
    if (const std::int64_t speed = SlotSpeed(slots[i], now); speed > 0) speeds[n++] = speed;
  }
  for (int i = 1; i < n; ++i) {  // five at most
    for (int j = i; j > 0 && speeds[j] < speeds[j - 1]; --j) std::swap(speeds[j], speeds[j - 1]);
  }
  const std::int64_t median = n > 0 ? speeds[n / 2] : 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const bool receiving = slots[i].receiving && slots[i].current < slots[i].stop;
    const bool stalled = TicksSince(now, history[i].grew_tick) >= kStalledAfterMs;
    const bool slow =
        receiving && median > 0 && (stalled || SlotSpeed(slots[i], now) < median / 10);
    if (!slow) {
      history[i].slow_since = 0;
    } else if (history[i].slow_since == 0) {
      history[i].slow_since = now == 0 ? 1 : now;
    }
  }
}

namespace {

// An idle slot: its range done by its own worker, which has ended.
bool Idle(const TakeOverSnapshot& snapshot, int index) {
  const SlotView& slot = snapshot.slots[index];
  return !slot.running && !snapshot.history[index].robbed && slot.current >= slot.stop;
}

// What taking from a donor would be worth and where the taken part would start. Ranks compare
// as pairs: 2 for a range nobody serves (by its bytes left), 1 for a stalled one (by its bytes
// left), 0 for one of known speed (by its seconds left).
struct Offer {
  std::pair<int, double> finish{-1, 0};
  std::int64_t from = 0;
  TakeOverKind kind = TakeOverKind::kNone;
};

// What slot `thief` would get from slot `donor`; false when nothing there is worth taking.
bool OfferOf(const TakeOverSnapshot& snapshot, int thief, int donor, Offer* offer) {
  const SlotView& seg = snapshot.slots[donor];
  const std::uint32_t now = snapshot.now;
  const std::int64_t at = seg.current;
  const std::int64_t left = seg.stop - at;
  if (left <= 0) return false;
  const bool stalled = TicksSince(now, snapshot.history[donor].grew_tick) >= kStalledAfterMs;
  // Nobody fetches this range now: its worker ended, waits for a busy server, or has taken
  // nothing for a while without a transfer under way. It is taken whole.
  const bool unserved = !seg.running || seg.waiting || (!seg.receiving && stalled);
  if (unserved) {
    *offer = {{2, static_cast<double>(left)}, at, TakeOverKind::kUnserved};
    return true;
  }
  const std::int64_t speed = stalled ? 0 : SlotSpeed(seg, now);
  // A connection whose speed is not known yet is left alone until it is.
  if (speed == 0 && !stalled) return false;
  // The thief's own speed tells what a new connection may reach; else the donor's.
  const std::int64_t expected = snapshot.slots[thief].speed;
  const std::int64_t thief_speed = expected > 0 ? expected : speed;
  // The donor keeps what it fetches in the time the thief needs for the rest, judged by their
  // speeds; half when the thief's is not known.
  std::int64_t keep = left / 2;
  if (thief_speed > 0) {
    keep = static_cast<std::int64_t>(static_cast<double>(left) * static_cast<double>(speed) /
                                     static_cast<double>(speed + thief_speed));
  }
  const std::uint32_t slow_since = snapshot.history[donor].slow_since;
  const bool slow = slow_since != 0 && TicksSince(now, slow_since) >= kSlowForMs;
  TakeOverKind kind = TakeOverKind::kSplit;
  if (left - keep < snapshot.cost.min_share_bytes) {
    // No split is worth a connection. A connection far slower than the others for a while
    // gives up its whole rest all the same: an idle worker fetches again everything above what
    // it has received, and the slow one stops there, its connection ended.
    if (!slow) return false;
    keep = 0;
    kind = TakeOverKind::kSlowTail;
  }
  const std::int64_t share = left - keep;
  // Split by speeds, the range then ends when the donor has fetched what it keeps: sooner by
  // the time the donor would have spent on the share.
  if (speed > 0 && static_cast<double>(share) * 1000.0 / static_cast<double>(speed) <
                       snapshot.cost.min_saving_ms) {
    return false;
  }
  // The donor keeps at least the bytes it has received already.
  offer->from = std::max(at + keep, std::min(seg.received_end, at + left));
  offer->finish =
      speed > 0 ? std::pair<int, double>{0, static_cast<double>(left) / static_cast<double>(speed)}
                : std::pair<int, double>{1, static_cast<double>(left)};
  offer->kind = kind;
  return true;
}

}  // namespace

bool TakeOverMayCome(const TakeOverSnapshot& snapshot) {
  if (snapshot.one_connection) return false;
  bool idle = false;
  bool left = false;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    idle |= Idle(snapshot, i);
    left |= snapshot.slots[i].current < snapshot.slots[i].stop;
  }
  return idle && left;
}

TakeOverDecision ChooseTakeOver(const TakeOverSnapshot& snapshot, int first_thief) {
  if (snapshot.one_connection) return {};
  for (int thief = std::max(first_thief, 0); thief < SEGMENT_COUNT; ++thief) {
    if (!Idle(snapshot, thief)) continue;
    TakeOverDecision best;
    std::pair<int, double> best_finish{-1, 0};
    for (int donor = 0; donor < SEGMENT_COUNT; ++donor) {
      Offer offer;
      if (donor == thief || !OfferOf(snapshot, thief, donor, &offer)) continue;
      if (offer.finish > best_finish) {
        best = {offer.kind, thief, donor, offer.from};
        best_finish = offer.finish;
      }
    }
    if (best.kind != TakeOverKind::kNone) return best;
  }
  return {};
}

std::int64_t SampleDurationUs(std::int64_t reply_us) {
  return std::clamp<std::int64_t>(std::max<std::int64_t>(reply_us, 0) / 8, kSampleMinUs,
                                  kSampleMaxUs);
}

bool FirstConnectionKeepsFile(const FirstSample& sample) {
  const std::int64_t reply_us = std::max<std::int64_t>(sample.reply_us, 0);
  const std::int64_t spent = std::max<std::int64_t>(sample.spent_us, 1);
  const std::int64_t streamed =
      sample.taken > sample.late_taken ? sample.taken - sample.half_taken : 0;
  // At that speed, what the connection will have once new connections could bring their first
  // byte.
  const double by_then = static_cast<double>(sample.taken) + static_cast<double>(streamed) *
                                                                 static_cast<double>(reply_us) /
                                                                 static_cast<double>(spent);
  return sample.taken >= sample.length || sample.current >= sample.length ||
         by_then >= static_cast<double>(sample.length);
}
