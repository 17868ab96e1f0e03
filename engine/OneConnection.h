// Downloads that one connection carries from the file's first byte: a reply of unknown size
// (chunked, or read to the server's close), and a file of known size from a server that answers
// ranged requests with the whole file. The second goes on over the connection that found it,
// passing over the bytes each segment already has and writing the rest at their offsets, so
// the file crosses the network once.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/DownloadJob.h"

class CHttpSocket;
class CRegistryKey;

// Starts the transfer of a reply of unknown size on task `index` of `job` (the job's
// m_bSizeUnknown raised, the destination created): the thread reads the body of `socket` (the
// probe's connection, answer header read; null: it opens a connection of its own) to its end,
// writing it from byte 0, and keeps m_nStreamBytes, m_bStreamComplete and m_bStreamUnverified.
// A connection that fails before the body's end is tried again from byte 0, up to the task's
// attempt limit. Marks the task running and stores the thread's handle; false when the thread
// cannot be started (the task is then not running). Main download thread.
bool StartUnknownSizeTransfer(const std::shared_ptr<CDownloadJob>& job, int index,
                              std::unique_ptr<CHttpSocket> socket);

// Starts the transfer of the whole file of known size over `socket` (the probe's connection,
// whose 2xx answer, header read and checked, starts at file offset `body_offset`) on task
// `index` of `job`, whose whole-file owner it is (CDownloadJob::TakeOverWholeFile). Marks the
// task running and stores the thread's handle; false when the thread cannot be started. Main
// download thread, with every task filled and no other worker running.
bool StartWholeFileTransfer(const std::shared_ptr<CDownloadJob>& job, int index,
                            std::unique_ptr<CHttpSocket> socket, std::int64_t body_offset);

// Reads the whole file of known size from `socket`, whose 2xx answer (header read and checked)
// starts at file offset `body_offset`, then over new connections from the first byte still
// missing, until every segment has every byte, the task's attempts are used up, or the answer
// is another file (the job's m_bServerFileChanged is then raised). Every segment's position,
// task, live progress and record values move as its bytes are written; bytes below a segment's
// position are passed over (compared first where the segment's task says so). The caller owns
// the whole file (no other worker runs); `file` and `record` are its own, used under `run`'s
// lock. False when the run was stopped or the file failed (the download has then ended with a
// code); true otherwise. The owner's thread.
bool CarryWholeFile(CDownloadJob& job, WorkerRun& run, int index, CHttpSocket& socket,
                    std::int64_t body_offset, platform::File* file, CRegistryKey& record);
