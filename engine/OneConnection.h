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
