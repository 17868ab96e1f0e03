// The world of one whole-download test: a private store, a temp dir, the scripted server and a
// test host, with the clock running ten times as fast. TearDown lets stalled answers go and
// drops the newest job.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/download_host.h"
#include "support/http_server.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace support {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string dest() const { return dir.file("out.bin"); }
  // The record path of the newest job; empty when there is none.
  std::string path_of_job() const;

  // Destroyed in reverse: the host (waiting for its downloads' threads) before the server and
  // the store.
  ScopedRegistry registry;
  TempDir dir;
  HttpServer server;
  DownloadHost host;
};

// The probe's answer for a test whose download must split between five connections (a file of
// 256 KiB or more): `reply`, served once, pausing after its first kilobyte until the next
// request for its path arrives (a range's connection: the download has split), so that the
// probe's connection never looks fast enough to carry the whole file alone, however long the
// download takes to decide. A download that never asks again is let go after 5 s. Route it
// before the answers of the other connections.
Reply split_probe(Reply reply);

// Leaves the record Down<n> as an earlier run of `url` into `dest` does: its file name, URL and
// `percent`, and with `halfway` the positions of a 1000-byte file whose five ranges each stopped
// 100 bytes in. False when the record cannot be made.
bool write_record(int n, const std::string& url, const std::string& dest,
                  const std::string& percent, bool halfway);

// The string value `name` of the key at `path` below HKEY_CURRENT_USER; "<missing>" when the
// key or the value is absent.
std::string record_value(const std::string& path, const std::string& name);
bool record_exists(const std::string& path);
// What the record at `path` claims of `file` that is not `data`: the record claims every byte
// outside what its slots still miss ([BreakLengthN, end of slot N)); one line per claimed stretch
// that differs. Empty when every claim holds.
std::string unfounded_claims(const std::string& path, const std::string& file,
                             const std::string& data);

}  // namespace support
