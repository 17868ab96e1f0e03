// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each path answers as the test scripts it,
// including the faults a normal server will not produce on demand.
//
//   support::HttpServer server;
//   const std::string data = support::pattern_bytes(1 << 20);
//   server.route("/file.bin", support::Reply::ok(data));               // Range honoured
//   server.route("/old", support::Reply::redirect(302, server.url("/file.bin")));
//   server.route("/flaky", {support::Reply::ok(data).drop_after(3000).times(2),  // 1st, 2nd
//                           support::Reply::ok(data)});                          // then always
//   server.route("/silent", support::Reply::ok(data).stall(support::Stall::kBeforeHeader));
//   server.route("/held", {support::Reply::ok(data)  // after 1 KiB, waits for the next request
//                              .stall_until_requests(support::Stall::kInBody, 1, 5s, 1024)
//                              .times(1),
//                          support::Reply::ok(data)});
//   ... run the client against server.url("/file.bin") ...
//   server.release();                         // lets stalled answers go on
//   EXPECT_EQ(server.requests("/file.bin").size(), 5u);
//   EXPECT_EQ(server.requests()[0].raw, "GET /file.bin HTTP/1.1\r\n...");
//
// Every connection is served on a thread of its own (the engine opens five at once), one
// request per connection; the connection is closed after the answer. A path without a route
// answers 404. All members may be called from any thread, also while requests are served. The
// destructor stops every connection at once, stalled ones included, and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "support/loopback.h"

namespace support {

// How an answer treats the request's "Range: bytes=a-b" (or "a-", or "-n") field.
enum class RangeMode {
  kHonour,   // 206 with the requested bytes and their Content-Range; 416 past the end
  kIgnore,   // 200 with the whole body, as a server without range support
  kShifted,  // 206 whose Content-Range and body start `shift` bytes after the requested start
};

// Where an answer stops for a while (see Reply::stall).
enum class Stall { kNone, kBeforeHeader, kInHeader, kInBody };

// Framing of a 206 that disagrees with itself (see Reply::misframe): each number is added to
// what an honest 206 would send. Other answers are sent as they are.
struct Misframing {
  std::int64_t body_shift = 0;   // the body starts this many bytes after what Content-Range names
  std::int64_t range_last = 0;   // to LAST in "Content-Range: bytes FIRST-LAST/TOTAL"
  std::int64_t range_total = 0;  // to TOTAL there
  std::int64_t length = 0;       // to the Content-Length field (the body sent stays as it is)
};

// One scripted answer. Build with the factories, adjust with the chained setters.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> fields;  // sent in this order
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  bool content_length = true;  // add Content-Length for the bytes sent, unless a field gives one
  RangeMode range_mode = RangeMode::kHonour;
  std::int64_t shift = 0;              // for RangeMode::kShifted
  std::int64_t drop_after_bytes = -1;  // close after this many body bytes (-1: send them all)
  Stall stall_at = Stall::kNone;
  std::size_t stall_after_bytes = 0;        // kInHeader / kInBody: header or body bytes sent first
  std::chrono::milliseconds stall_for{-1};  // negative: until HttpServer::release()
  int stall_requests = 0;                   // > 0: the stall ends once this many more requests
                                            // for the path have arrived (stall_for at most)
  std::optional<std::string> raw_head;      // when set: sent verbatim in place of status and fields
  int repeat = 1;  // requests this answer serves before the next one of the sequence
  Misframing misframing;
  std::size_t chunk_bytes = 0;        // > 0: the body goes chunked, in chunks of this many bytes
  std::int64_t chunk_size_lie = 0;    // added to the size every chunk-size line states
  std::int64_t made_size = -1;        // >= 0: the body is made as it is sent (see made_body)
  std::int64_t bytes_per_second = 0;  // > 0: the body is sent no faster than this
  std::string interim_heads;          // sent verbatim before the head (interim replies)

  // 200 with `body`.
  static Reply ok(std::string body);
  // `status` with an empty body (Content-Length 0).
  static Reply status_only(int status);
  // `status` (301, 302, ...) with a Location field.
  static Reply redirect(int status, std::string location);
  // Exactly `head` (status line, fields and the empty line, as given; may be empty or
  // malformed), then `body`.
  static Reply raw(std::string head, std::string body = {});
  // 200 for a file of `size` bytes (any 64-bit size): zero bytes but for its last `tail.size()`
  // bytes, which are `tail`. Its bytes are made as they are sent, so nothing of that size is
  // held; Range, drop_after and stalls before the body apply, chunked sending does not.
  static Reply made_body(std::int64_t size, std::string tail);

  Reply& field(std::string name, std::string value);
  // Adds a field "X-Padding" long enough that the head is at least `head_bytes` long.
  Reply& pad_head_to(std::size_t head_bytes);
  Reply& no_content_length();
  Reply& range(RangeMode mode, std::int64_t shift_bytes = 0);
  Reply& drop_after(std::int64_t body_bytes);
  // Stops at `where` for `duration` (negative: until release()), after `after_bytes` header or
  // body bytes for kInHeader / kInBody.
  Reply& stall(Stall where, std::chrono::milliseconds duration = std::chrono::milliseconds(-1),
               std::size_t after_bytes = 0);
  // Stops at `where` (after `after_bytes` as for stall) until `requests` more requests for the
  // same path have arrived after this one, e.g. the other connections of the same download, or
  // for `at_most` at the longest (negative: no bound); release() ends it too. The stall then
  // lasts as long as the client takes to ask again, however loaded the machine, and a client
  // that never asks is let go all the same.
  Reply& stall_until_requests(Stall where, int requests, std::chrono::milliseconds at_most,
                              std::size_t after_bytes = 0);
  Reply& times(int requests);
  Reply& misframe(Misframing faults);
  // Sends the body with "Transfer-Encoding: chunked" (and no Content-Length) in chunks of
  // `bytes`, each size line stating `bytes + size_lie` (hexadecimal).
  Reply& chunked(std::size_t bytes, std::int64_t size_lie = 0);
  // Sends the body at `bytes_per_second` at most (real time), in pieces of a twentieth of it.
  Reply& rate(std::int64_t bytes_per_second);
  // Sends `heads` (interim replies such as "HTTP/1.1 100 Continue\r\n\r\n", each with its
  // empty line) before the reply's own head; Range is honoured as for any reply.
  Reply& interim(std::string heads);
};

// One request as it arrived.
struct RecordedRequest {
  std::string raw;     // every byte up to and including the empty line
  std::string method;  // "GET"
  std::string target;  // as in the request line ("/a?b", or absolute through a plain proxy)
  std::string path;    // the target without scheme, authority and query
  std::chrono::steady_clock::time_point arrived;  // when its head had arrived

  // The value of the first field `name` (any case), trimmed; empty when absent.
  std::string field(const std::string& name) const;
  bool has_field(const std::string& name) const;
};

// The first bytes the Range fields of `requests` ask for ("bytes=A-..."), in arrival order; -1
// for a request without a Range.
std::vector<std::int64_t> requested_starts(const std::vector<RecordedRequest>& requests);

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // Scripts `path` (matched on the request's path, without query): successive requests get
  // the answers in order, each for its `repeat` count; the last one answers every request after.
  // Replaces an earlier script of the path and restarts its sequence.
  void route(const std::string& path, Reply reply);
  void route(const std::string& path, std::vector<Reply> sequence);

  // Requests for `path` whose Range field starts at byte `first` get `reply` (or the answers of
  // `sequence`, as route gives them) instead of the path's own answers, e.g. to make one segment
  // of a download slow or failing.
  void route_range(const std::string& path, std::int64_t first, Reply reply);
  void route_range(const std::string& path, std::int64_t first, std::vector<Reply> sequence);

  // Serves at most `connections` connections at once: a request that arrives while that many
  // others are being served gets `overflow` instead (a 503, say), as a server that limits
  // connections per client does. 0: no limit.
  void limit_connections(int connections, Reply overflow);

  // Lets every stalled answer go on (those stalled for a time or until more requests as well),
  // now and from now on.
  void release();

  // Requests received so far, in order of arrival; all of them, or those for `path`.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  std::size_t request_count(const std::string& path) const;
  // Waits until at least `count` requests have arrived in all; false after `timeout`.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections being served now.
  int active_connections() const { return listener_.active_connections(); }
  // Bytes that went out on the connections served and closed so far, as TCP counts them: what
  // crossed the network, not what lay in a send buffer when the client went away.
  std::int64_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  struct Route {
    std::vector<Reply> sequence;
    std::size_t served = 0;
  };

  void serve(Connection& connection);
  Reply next_reply(const RecordedRequest& request);
  // The next answer of `route` (lock_ held).
  static Reply next_of(Route& route);
  // `arrival`: how many requests for the request's path had arrived with it.
  void answer(Connection& connection, const RecordedRequest& request, std::size_t arrival,
              const Reply& reply);
  // A stall that ends once `until` requests for `path` have arrived in all, after `at_most`
  // (negative: no bound) or at release(). False when the server stops.
  bool pause_until_requests(Connection& connection, const std::string& path, std::size_t until,
                            std::chrono::milliseconds at_most);

  // An answer stalled until more requests for its path arrive; set by the request that makes
  // them enough, or by release().
  struct RequestWait {
    std::string path;
    std::size_t until = 0;
    Signal* woken = nullptr;
  };

  Signal released_;
  std::atomic<std::int64_t> bytes_sent_{0};
  mutable platform::Mutex lock_;
  mutable platform::CondVar arrived_;
  std::map<std::string, Route> routes_ GUARDED_BY(lock_);
  std::map<std::pair<std::string, std::int64_t>, Route> range_routes_ GUARDED_BY(lock_);
  int connection_limit_ GUARDED_BY(lock_) = 0;
  Reply overflow_ GUARDED_BY(lock_);
  int answering_ GUARDED_BY(lock_) = 0;  // requests being answered in full
  std::vector<RecordedRequest> requests_ GUARDED_BY(lock_);
  std::map<std::string, std::size_t> arrivals_ GUARDED_BY(lock_);  // requests so far, per path
  std::vector<RequestWait*> request_waits_ GUARDED_BY(lock_);      // on the waiters' stacks
  LoopbackListener listener_;  // last: stopped first, while the rest still stands
};

// A port that accepts no connection: connects to it hang until the caller gives up (the
// listener's backlog is full and never drained). For tests of connect time-outs and aborts.
class BlackholePort {
 public:
  BlackholePort();
  ~BlackholePort();
  BlackholePort(const BlackholePort&) = delete;
  BlackholePort& operator=(const BlackholePort&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;  // connections that fill the backlog
  int port_ = 0;
};

}  // namespace support
