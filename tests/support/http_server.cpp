#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace support {

namespace {

constexpr std::size_t kMaxRequestHead = 1 << 20;
constexpr std::size_t kWriteChunk = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The byte range a "Range" value asks for in a body of `size` bytes: [first, last]. Empty when
// the field is absent or not of the form bytes=a-b, bytes=a- or bytes=-n.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  // False when the range is well formed but names no byte of the body. answer() turns that into a
  // 416, whereas an empty optional from parse_range() leaves the plain 200 with the whole body.
  bool satisfiable = true;
};

std::optional<std::int64_t> parse_number(std::string_view text) {
  // Eighteen digits at most keeps the value below 10^18, which fits a signed 64-bit integer, so
  // the loop below cannot overflow. Signs and spaces are refused too, since only the digits 0 to 9
  // pass.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<ByteRange> parse_range(std::string_view value, std::int64_t size) {
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  // A list of several ranges counts as no range at all, so the request gets the whole body.
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view a = value.substr(0, dash);
  const std::string_view b = value.substr(dash + 1);
  ByteRange range;
  if (a.empty()) {  // the last n bytes
    const auto n = parse_number(b);
    if (!n) return std::nullopt;
    // With size 1000, "bytes=-200" gives 800 to 999. Asking for more than there is, such as
    // "bytes=-5000", starts at 0 and so covers the whole body.
    range.first = std::max<std::int64_t>(0, size - *n);
    range.last = size - 1;
    range.satisfiable = *n > 0 && size > 0;
    return range;
  }
  const auto first = parse_number(a);
  if (!first) return std::nullopt;
  // An open end, or an end past the body, becomes the last byte: with size 1000, "bytes=900-5000"
  // gives 900 to 999. "bytes=1000-" gives first 1000 and last 999 and is marked unsatisfiable, so
  // callers must check that flag before computing a length.
  std::int64_t last = size - 1;
  if (!b.empty()) {
    const auto parsed = parse_number(b);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, size - 1);
  }
  range.first = *first;
  range.last = last;
  range.satisfiable = *first < size;
  return range;
}

}  // namespace

// --- Reply ---

Reply Reply::ok(std::string body) {
  Reply reply;
  // The body sits behind a shared pointer, so the copy of a Reply made for each request shares the
  // bytes instead of duplicating them.
  reply.body = std::make_shared<const std::string>(std::move(body));
  return reply;
}

Reply Reply::status_only(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply = status_only(status);
  reply.field("Location", std::move(location));
  return reply;
}

Reply Reply::raw(std::string head, std::string body) {
  Reply reply = ok(std::move(body));
  // Once raw_head holds a value, even an empty string, answer() builds no head of its own and
  // ignores the request's Range field.
  reply.raw_head = std::move(head);
  return reply;
}

Reply Reply::made_body(std::int64_t size, std::string tail) {
  Reply reply = ok(std::move(tail));
  // A size of 0 or more selects the generated body in answer(); the stored body is then only the
  // tail.
  reply.made_size = size;
  return reply;
}

Reply& Reply::interim(std::string heads) {
  interim_heads = std::move(heads);
  return *this;
}

Reply& Reply::field(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::pad_head_to(std::size_t head_bytes) {
  // The padding value alone has head_bytes characters, so the head exceeds that length whatever
  // other fields it holds.
  fields.emplace_back("X-Padding", std::string(head_bytes, 'p'));
  return *this;
}

Reply& Reply::no_content_length() {
  content_length = false;
  return *this;
}

Reply& Reply::range(RangeMode mode, std::int64_t shift_bytes) {
  range_mode = mode;
  shift = shift_bytes;
  return *this;
}

Reply& Reply::misframe(Misframing faults) {
  misframing = faults;
  return *this;
}

Reply& Reply::chunked(std::size_t bytes, std::int64_t size_lie) {
  chunk_bytes = bytes;
  chunk_size_lie = size_lie;
  return *this;
}

Reply& Reply::rate(std::int64_t limit) {
  bytes_per_second = limit;
  return *this;
}

Reply& Reply::drop_after(std::int64_t body_bytes) {
  drop_after_bytes = body_bytes;
  return *this;
}

Reply& Reply::stall(Stall where, std::chrono::milliseconds duration, std::size_t after_bytes) {
  stall_at = where;
  stall_for = duration;
  stall_after_bytes = after_bytes;
  // Clears a request count left by an earlier stall_until_requests(), so that the last call
  // decides how the stall ends. It is also why that method sets its own count after calling this
  // one.
  stall_requests = 0;
  return *this;
}

Reply& Reply::stall_until_requests(Stall where, int requests, std::chrono::milliseconds at_most,
                                   std::size_t after_bytes) {
  stall(where, at_most, after_bytes);
  stall_requests = requests;
  return *this;
}

Reply& Reply::times(int requests) {
  repeat = requests;
  return *this;
}

// --- RecordedRequest ---

std::string RecordedRequest::field(const std::string& name) const {
  const std::string wanted = lower(name) + ":";
  // Starting at the first line break skips the request line. Each round then looks at one field
  // line, and the colon kept in the wanted text stops "Range" from matching a longer name that
  // begins the same way.
  std::size_t line = raw.find("\r\n");
  while (line != std::string::npos) {
    line += 2;
    const std::size_t end = raw.find("\r\n", line);
    if (end == std::string::npos) break;
    const std::string_view text(raw.data() + line, end - line);
    if (text.size() >= wanted.size() && lower(text.substr(0, wanted.size())) == wanted) {
      return std::string(trim(text.substr(wanted.size())));
    }
    line = end;
  }
  return {};
}

bool RecordedRequest::has_field(const std::string& name) const {
  // The leading line break ties the match to the start of a line; without it "Range" would also be
  // found inside "If-Range".
  const std::string wanted = "\r\n" + lower(name) + ":";
  return lower(raw).find(wanted) != std::string::npos;
}

std::vector<std::int64_t> requested_starts(const std::vector<RecordedRequest>& requests) {
  std::vector<std::int64_t> starts;
  for (const auto& r : requests) {
    const std::string range = r.field("Range");
    // Drops the six characters of "bytes=" and lets std::stoll stop at the dash: "bytes=100-199"
    // yields 100.
    starts.push_back(range.empty() ? -1 : std::stoll(range.substr(6)));
  }
  return starts;
}

// --- HttpServer ---

HttpServer::HttpServer() : listener_([this](Connection& connection) { serve(connection); }) {}

// Stops the listener before any member is destroyed, since serve() uses the lock, the routes and
// the counters from the connections' threads.
HttpServer::~HttpServer() { listener_.stop(); }

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpServer::route(const std::string& path, Reply reply) {
  route(path, std::vector<Reply>{std::move(reply)});
}

void HttpServer::route(const std::string& path, std::vector<Reply> sequence) {
  platform::MutexLock lock(lock_);
  routes_[path] = Route{std::move(sequence), 0};
}

void HttpServer::route_range(const std::string& path, std::int64_t first, Reply reply) {
  route_range(path, first, std::vector<Reply>{std::move(reply)});
}

void HttpServer::route_range(const std::string& path, std::int64_t first,
                             std::vector<Reply> sequence) {
  platform::MutexLock lock(lock_);
  range_routes_[{path, first}] = Route{std::move(sequence), 0};
}

void HttpServer::limit_connections(int connections, Reply overflow) {
  platform::MutexLock lock(lock_);
  connection_limit_ = connections;
  overflow_ = std::move(overflow);
}

void HttpServer::release() {
  released_.set();
  platform::MutexLock lock(lock_);
  // Each of these waits sleeps on its own signal, not on released_, so each has to be woken here.
  // Holding lock_ keeps a waiter from removing its entry and leaving its stack frame meanwhile.
  for (RequestWait* wait : request_waits_) wait->woken->set();
}

// The caller's stack holds both the signal and the list entry pointing to it. The entry must
// therefore be erased under lock_ before returning, or serve() and release() would follow a
// dangling pointer.
bool HttpServer::pause_until_requests(Connection& connection, const std::string& path,
                                      std::size_t until, std::chrono::milliseconds at_most) {
  Signal woken;
  RequestWait wait{path, until, &woken};
  {
    // release() sets released_ before it looks at the waits: either it is seen set here, or this
    // wait is listed before release() looks.
    platform::MutexLock lock(lock_);
    if (released_.is_set() || arrivals_[path] >= until) return true;
    request_waits_.push_back(&wait);
  }
  // Sleeps without lock_, because the request that is to end this wait needs the lock to be
  // recorded.
  const bool going_on = connection.pause(at_most, &woken);
  platform::MutexLock lock(lock_);
  request_waits_.erase(std::find(request_waits_.begin(), request_waits_.end(), &wait));
  return going_on;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  platform::MutexLock lock(lock_);
  return requests_;
}

std::vector<RecordedRequest> HttpServer::requests(const std::string& path) const {
  platform::MutexLock lock(lock_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t HttpServer::request_count(const std::string& path) const {
  return requests(path).size();
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // A fixed deadline keeps the total wait bounded: arrivals that wake the loop without reaching
  // count do not extend it. On a time-out the count is checked once more.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(lock_);
  while (requests_.size() < count) {
    if (!arrived_.wait_until(lock_, deadline)) return requests_.size() >= count;
  }
  return true;
}

Reply HttpServer::next_reply(const RecordedRequest& request) {
  const std::string& path = request.path;
  platform::MutexLock lock(lock_);
  const std::string range = request.field("Range");
  if (range.rfind("bytes=", 0) == 0) {
    // Takes the digits between "bytes=" and the dash, so "bytes=500-" looks up 500. A suffix range
    // such as "bytes=-200" has no digits there and falls through to the path's own script, as does
    // a start without a range route.
    if (const auto first = parse_number(range.substr(6, range.find('-') - 6))) {
      const auto special = range_routes_.find({path, *first});
      if (special != range_routes_.end() && !special->second.sequence.empty()) {
        return next_of(special->second);
      }
    }
  }
  const auto it = routes_.find(path);
  if (it == routes_.end() || it->second.sequence.empty()) {
    Reply not_found = Reply::ok("no route\n").range(RangeMode::kIgnore);
    not_found.status = 404;
    return not_found;
  }
  return next_of(it->second);
}

Reply HttpServer::next_of(Route& route) {
  // Walks the sequence, subtracting each answer's repeat count from the request's index. With
  // repeats 2 and 1 before a final answer, indexes 0 and 1 get the first, 2 the second, and 3
  // onwards the final one. The last answer's own repeat is not consulted, and an earlier one with
  // a repeat of 0 or less is skipped. The sequence must not be empty; next_reply() checks that.
  std::size_t index = route.served++;
  for (std::size_t i = 0; i + 1 < route.sequence.size(); ++i) {
    const auto count = static_cast<std::size_t>(std::max(route.sequence[i].repeat, 0));
    if (index < count) return route.sequence[i];
    index -= count;
  }
  return route.sequence.back();
}

void HttpServer::serve(Connection& connection) {
  std::string head;
  // A connection that ends, or exceeds the limit, before a full head has come in is neither
  // recorded nor counted.
  if (!connection.read_until("\r\n\r\n", kMaxRequestHead, head)) return;

  RecordedRequest request;
  request.raw = head;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line(head.data(), line_end);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = line.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
  if (space1 != std::string_view::npos) {
    request.method = std::string(line.substr(0, space1));
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, which gives the target "/a?b". Without a
    // second space the target runs to the end of the line.
    request.target = std::string(line.substr(space1 + 1, space2 == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : space2 - space1 - 1));
  }
  // Reduces the target to the key used for routes: an absolute target loses its scheme and
  // authority, and becomes "/" if no slash follows them. The query is cut off after that, while
  // request.target keeps the full text.
  std::string_view path(request.target);
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const std::size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find('?'));
  request.path = std::string(path);
  request.arrived = std::chrono::steady_clock::now();

  std::optional<Reply> overflow;
  bool counted = false;
  std::size_t arrival = 0;
  {
    // Recording, counting and waking share one critical section, so a stalled answer either sees
    // this arrival in its first check or is already listed here to be woken.
    platform::MutexLock lock(lock_);
    requests_.push_back(request);
    arrival = ++arrivals_[request.path];
    for (RequestWait* wait : request_waits_) {
      if (wait->path == request.path && arrival >= wait->until) wait->woken->set();
    }
    // Requests turned away do not raise answering_, so they take up no slot. The flag counted
    // remembers which requests must give one back.
    if (connection_limit_ > 0 && answering_ >= connection_limit_) {
      overflow = overflow_;
    } else {
      ++answering_;
      counted = true;
    }
  }
  arrived_.notify_all();

  // next_reply() runs only when there is no overflow answer, so a request turned away does not use
  // up a step of the path's script. The early returns inside answer() still lead to the decrement
  // below.
  answer(connection, request, arrival, overflow ? *overflow : next_reply(request));
  if (counted) {
    platform::MutexLock lock(lock_);
    --answering_;
  }
  connection.close();
  bytes_sent_ += connection.wire_bytes_sent();
}

void HttpServer::answer(Connection& connection, const RecordedRequest& request, std::size_t arrival,
                        const Reply& reply) {
  const std::string& full = *reply.body;
  const auto size = reply.made_size >= 0 ? reply.made_size : static_cast<std::int64_t>(full.size());
  int status = reply.status;
  std::int64_t first = 0;
  std::int64_t count = size;
  std::string content_range;

  const std::string range_value = request.field("Range");
  if (!reply.raw_head && status == 200 && !range_value.empty() &&
      reply.range_mode != RangeMode::kIgnore) {
    if (const auto range = parse_range(range_value, size)) {
      if (!range->satisfiable) {
        status = 416;
        count = 0;
        content_range = "bytes */" + std::to_string(size);
      } else {
        first = range->first;
        std::int64_t last = range->last;
        if (reply.range_mode == RangeMode::kShifted) {
          first = std::clamp<std::int64_t>(first + reply.shift, 0, size);
          last = std::max(last, first - 1);
        }
        status = 206;
        count = last - first + 1;
        content_range = "bytes " + std::to_string(first) + "-" +
                        std::to_string(last + reply.misframing.range_last) + "/" +
                        std::to_string(size + reply.misframing.range_total);
        first = std::clamp<std::int64_t>(first + reply.misframing.body_shift, 0, size);
        count = std::min(count, size - first);
      }
    }
  }

  std::string head = reply.raw_head.value_or(std::string());
  if (!reply.raw_head) {
    const std::string reason =
        reply.reason.empty() || status != reply.status ? reason_phrase(status) : reply.reason;
    head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.fields) {
      head += name + ": " + value + "\r\n";
      if (lower(name) == "content-length") has_length = true;
    }
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    if (reply.chunk_bytes > 0) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.content_length && !has_length) {
      const std::int64_t lie = status == 206 ? reply.misframing.length : 0;
      head += "Content-Length: " + std::to_string(count + lie) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
  }
  head.insert(0, reply.interim_heads);

  const auto stall_here = [&](Stall where) {
    if (reply.stall_at != where) return true;
    if (reply.stall_requests > 0) {
      return pause_until_requests(connection, request.path,
                                  arrival + static_cast<std::size_t>(reply.stall_requests),
                                  reply.stall_for);
    }
    return connection.pause(reply.stall_for, &released_);
  };

  if (!stall_here(Stall::kBeforeHeader)) return;
  if (reply.stall_at == Stall::kInHeader) {
    const std::size_t split = std::min(reply.stall_after_bytes, head.size());
    if (!connection.write_all(std::string_view(head).substr(0, split))) return;
    if (!stall_here(Stall::kInHeader)) return;
    if (!connection.write_all(std::string_view(head).substr(split))) return;
  } else if (!connection.write_all(head)) {
    return;
  }

  std::int64_t to_send = count;
  bool dropped = false;
  if (reply.drop_after_bytes >= 0 && reply.drop_after_bytes < to_send) {
    to_send = reply.drop_after_bytes;
    dropped = true;
  }
  if (reply.made_size >= 0) {
    // Zeros up to the tail, then the tail's bytes, piece by piece.
    const std::int64_t tail_at = size - static_cast<std::int64_t>(full.size());
    std::string piece;
    for (std::int64_t at = first, end = first + to_send; at < end;) {
      const std::int64_t n = std::min<std::int64_t>(kWriteChunk, end - at);
      piece.assign(static_cast<std::size_t>(n), '\0');
      for (std::int64_t i = std::max(at, tail_at); i < at + n; ++i) {
        piece[static_cast<std::size_t>(i - at)] = full[static_cast<std::size_t>(i - tail_at)];
      }
      if (!connection.write_all(piece)) return;
      at += n;
    }
    if (dropped) {
      connection.close();
    } else {
      connection.finish();
    }
    return;
  }
  std::string chunked_body;
  std::string_view body = std::string_view(full).substr(static_cast<std::size_t>(first),
                                                        static_cast<std::size_t>(to_send));
  if (reply.chunk_bytes > 0) {
    for (std::size_t at = 0; at < body.size(); at += reply.chunk_bytes) {
      const std::string_view piece = body.substr(at, reply.chunk_bytes);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                    static_cast<unsigned long long>(static_cast<std::int64_t>(piece.size()) +
                                                    reply.chunk_size_lie));
      chunked_body += size_line;
      chunked_body += piece;
      chunked_body += "\r\n";
    }
    if (!dropped) chunked_body += "0\r\n\r\n";
    body = chunked_body;
  }
  std::size_t sent = 0;
  const std::size_t stall_at_byte = reply.stall_at == Stall::kInBody
                                        ? std::min(reply.stall_after_bytes, body.size())
                                        : body.size() + 1;
  const auto body_start = std::chrono::steady_clock::now();
  const std::size_t chunk =
      reply.bytes_per_second > 0
          ? std::clamp<std::size_t>(static_cast<std::size_t>(reply.bytes_per_second / 20), 1,
                                    kWriteChunk)
          : kWriteChunk;
  while (sent < body.size()) {
    if (sent == stall_at_byte && !stall_here(Stall::kInBody)) return;
    if (reply.bytes_per_second > 0) {
      // Not ahead of the rate: each piece waits until the bytes before it are due.
      const auto due =
          body_start +
          std::chrono::microseconds(static_cast<std::int64_t>(
              static_cast<double>(sent) * 1e6 / static_cast<double>(reply.bytes_per_second)));
      const auto now = std::chrono::steady_clock::now();
      if (due > now &&
          !connection.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                std::chrono::milliseconds(1),
                            nullptr)) {
        return;
      }
    }
    std::size_t piece = std::min(chunk, body.size() - sent);
    if (sent < stall_at_byte) piece = std::min(piece, stall_at_byte - sent);
    if (!connection.write_all(body.substr(sent, piece))) return;
    sent += piece;
  }
  if (sent == stall_at_byte && !dropped && !stall_here(Stall::kInBody)) return;

  if (dropped) {
    connection.close();
    return;
  }
  connection.finish();
}

// --- BlackholePort ---

BlackholePort::BlackholePort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = bind_loopback(listen_fd_, 0);
  // Leaves port_ at 0, so ok() reports false. The same holds if a socket cannot be created below
  // or if all 16 connects complete.
  if (port == 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Fill the accept queue: once a connect no longer completes, later ones hang as well.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that a connect which would hang returns EINPROGRESS and can be given a time
    // limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    bool completed = rc == 0;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t error_length = sizeof(error);
      // Writability alone does not prove success, since a failed connect also ends the poll;
      // SO_ERROR must be 0 as well. A connect still pending after 200 ms counts as not completed.
      completed = ::poll(&p, 1, 200) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
    }
    if (!completed) {
      ::close(fd);
      // The port is published only once a connect has failed to complete, which is the sign that
      // the queue is full.
      port_ = port;
      return;
    }
    // Kept open until the destructor, so that these connections go on occupying the queue.
    fillers_.push_back(fd);
  }
}

BlackholePort::~BlackholePort() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace support
