// Take-overs: which idle slot takes which part of another slot's range, and whether the probe's
// connection keeps a new download's whole file after its first moments. Pure decisions on a
// picture of the slots that the main download thread takes and then applies; nothing here reads
// a clock, an atomic or the record, so any thread may call them.
#pragma once

#include <cstdint>

#include "engine/DownloadJob.h"

// A worker whose range is done takes over the upper part of another range when its share is at
// least this: a smaller share takes its own connection about as long as a new connection needs
// to open and ask (two round trips of 20 ms at 50 Mbit/s), so taking it saves nothing.
inline constexpr std::int64_t kMinStealBytes = 256 * 1024;
// A share is taken only when that makes the range finish at least this much sooner: on a fast
// path a new connection costs more than a few milliseconds saved (and the donor's connection has
// bytes in flight beyond its new end, sent for nothing).
inline constexpr double kMinStealSavingMs = 100;
// After the probe's answer header, its connection alone carries the file for a moment while its
// speed is sampled: an eighth of the time its attempt took to get that header, within these
// bounds. The other ranges' connections need about that time for their first byte, so a
// connection that would fetch the file in it alone keeps it.
inline constexpr std::int64_t kSampleMinUs = 4000;
inline constexpr std::int64_t kSampleMaxUs = 20000;
// A connection under a tenth of the others' speed for this long gives up its last piece, however
// small, to an idle worker.
inline constexpr std::uint32_t kSlowForMs = 3000;
// A worker that took no byte for this long is treated as stalled: its speed counts as 0.
inline constexpr std::uint32_t kStalledAfterMs = 2000;
// A transfer's speed is judged from what it has brought once it has run this long.
inline constexpr std::uint32_t kLiveSpeedAfterMs = 20;

// Clock milliseconds from `tick` to `now`; 0 when `tick` is later (stamped after `now` was
// read, e.g. by a worker started since), which unsigned subtraction would make a huge age.
std::uint32_t TicksSince(std::uint32_t now, std::uint32_t tick);

// One slot as its SegmentInfo and SegmentTask stood when the picture was taken.
struct SlotView {
  std::int64_t current = 0;       // the next byte to fetch (m_nCurrent)
  std::int64_t stop = 0;          // the range's exclusive end
  bool running = false;           // a worker runs on the slot (m_bRunning)
  bool receiving = false;         // m_bReceiving
  bool waiting = false;           // m_bWaiting: its worker waits for a busy server
  std::int64_t speed = 0;         // m_nSpeed: the speed the worker told, bytes per clock second
  std::int64_t taken = 0;         // m_nTaken: bytes received in the worker's run
  std::uint32_t taken_since = 0;  // m_nTakenSince: tick of its first accepted answer; 0 before
  std::int64_t received_end = 0;  // m_nReceivedEnd: one past the last byte the answer brought
};

// What the main download thread remembers of a slot between pictures.
struct SlotHistory {
  std::int64_t sampled_at = 0;  // the slot's position plus its bytes taken, as last sampled
  std::uint32_t grew_tick = 0;  // when that last grew (or the slot's worker started)
  // Since when the connection has been far slower than the others; 0: it is not.
  std::uint32_t slow_since = 0;
  // The slot's range was taken from it whole: it takes nothing itself until it has fetched a
  // range of its own again.
  bool robbed = false;
};

// What a new connection costs, against what taking a share saves.
struct ConnectionCost {
  std::int64_t min_share_bytes = kMinStealBytes;
  double min_saving_ms = kMinStealSavingMs;
};

// Everything a take-over is decided on.
struct TakeOverSnapshot {
  SlotView slots[SEGMENT_COUNT];
  SlotHistory history[SEGMENT_COUNT];
  ConnectionCost cost;
  std::uint32_t now = 0;  // the clock tick the picture was taken at
  // One connection carries the whole file: no range is anyone else's to take or to give.
  bool one_connection = false;
};

enum class TakeOverKind {
  kNone,
  kUnserved,  // nobody fetches the donor's range now: it is taken whole, from its position
  kSplit,     // the upper part of a served range, split by the two connections' speeds
  kSlowTail,  // everything above what a connection long far slower than the others holds
};

// Slot `thief` takes the donor's range from byte `from` to its end.
struct TakeOverDecision {
  TakeOverKind kind = TakeOverKind::kNone;
  int thief = -1;
  int donor = -1;
  std::int64_t from = 0;
};

// The slot's connection speed in bytes per clock second as of `now`: for a transfer under way,
// what it has brought since its first answer (once that is kLiveSpeedAfterMs old), so a
// connection that trickles between rare receives is judged without waiting for them; otherwise
// the speed the worker told; 0 when not known.
std::int64_t SlotSpeed(const SlotView& slot, std::uint32_t now);

// Notes the slots' progress at `now` in `history`: when each last grew, and since when each
// receiving connection has been stalled or under a tenth of the median known speed.
void NoteSample(const SlotView (&slots)[SEGMENT_COUNT], std::uint32_t now,
                SlotHistory (&history)[SEGMENT_COUNT]);

// True while a slot is idle (its range done, no worker, not robbed) and another range still has
// bytes left.
bool TakeOverMayCome(const TakeOverSnapshot& snapshot);

// The first idle slot from `first_thief` on that has a range worth taking, with the donor whose
// range would finish last (first one nobody serves, the largest; then a stalled one, the
// largest; then the longest time left at its speed) and where the taken part starts. kNone when
// no slot takes anything. A donor whose speed is not known yet is left alone.
TakeOverDecision ChooseTakeOver(const TakeOverSnapshot& snapshot, int first_thief = 0);

// How long the probe's connection is sampled alone, in microseconds, when its attempt took
// `reply_us` to get the answer header.
std::int64_t SampleDurationUs(std::int64_t reply_us);

// What the sample of the probe's connection saw: bytes it had taken at half, three quarters and
// the end of the sample, the microseconds from the half to the end, its position at the end, and
// what its attempt took to get the answer header.
struct FirstSample {
  std::int64_t half_taken = 0;
  std::int64_t late_taken = 0;
  std::int64_t taken = 0;
  std::int64_t spent_us = 1;
  std::int64_t current = 0;
  std::int64_t reply_us = 0;
  std::int64_t length = 0;  // the file's size
};

// True when the probe's connection keeps the whole file: it has it already, or at the speed of
// the sample's second half it will have it by the time new connections could bring their first
// byte. The speed counts only while bytes still came in the last quarter: a burst that then
// stalled is no fast connection.
bool FirstConnectionKeepsFile(const FirstSample& sample);
