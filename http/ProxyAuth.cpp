#include "http/ProxyAuth.h"

#include <cstdint>

#include "platform/os/ascii.h"

namespace {

bool IsFieldSpace(char c) { return c == ' ' || c == '\t'; }

void Wipe(std::string& secret) {
  for (volatile char& c : secret) c = 0;
}

// The value of every "Proxy-Authenticate" line of `block`, each passed to `visit`.
template <typename Visit>
void ForEachChallengeField(std::string_view block, Visit&& visit) {
  constexpr std::string_view kName = "Proxy-Authenticate";
  std::size_t start = block.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) return;
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (line.size() > kName.size() && line[kName.size()] == ':' &&
        platform::ascii::equals_no_case(line.substr(0, kName.size()), kName)) {
      visit(line.substr(kName.size() + 1));
    }
    start = end;
  }
}

}  // namespace

bool OffersBasicAuth(std::string_view block) {
  bool offered = false;
  ForEachChallengeField(block, [&](std::string_view value) {
    // Challenges and their parameters are separated by commas; a scheme is a token standing
    // first in an element, followed by a space or the element's end.
    std::size_t at = 0;
    while (at <= value.size() && !offered) {
      std::size_t next = value.find(',', at);
      if (next == std::string_view::npos) next = value.size();
      std::string_view element = value.substr(at, next - at);
      while (!element.empty() && IsFieldSpace(element.front())) element.remove_prefix(1);
      const std::size_t token_end = element.find_first_of(" \t=");
      const std::string_view token = element.substr(0, token_end);
      const bool is_parameter = token_end != std::string_view::npos && element[token_end] == '=';
      if (!is_parameter && platform::ascii::equals_no_case(token, "Basic")) offered = true;
      at = next + 1;
    }
  });
  return offered;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
        static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user);
  pair += ':';
  pair.append(password);
  std::string value = "Basic " + Base64(pair);
  // The plain pair holds the password; wipe it before its memory goes back.
  for (volatile char& c : pair) c = 0;
  return value;
}

ProxyAuthMemory::~ProxyAuthMemory() {
  platform::MutexLock guard(lock_);
  for (Entry& entry : entries_) Wipe(entry.answer);
}

bool ProxyAuthMemory::Accepted(std::string_view host, int port, std::string_view answer) const {
  platform::MutexLock guard(lock_);
  for (const Entry& entry : entries_) {
    if (entry.port == port && platform::ascii::equals_no_case(entry.host, host)) {
      return entry.answer == answer;
    }
  }
  return false;
}

void ProxyAuthMemory::Remember(std::string_view host, int port, std::string_view answer) {
  platform::MutexLock guard(lock_);
  for (Entry& entry : entries_) {
    if (entry.port == port && platform::ascii::equals_no_case(entry.host, host)) {
      Wipe(entry.answer);
      entry.answer.assign(answer);
      return;
    }
  }
  entries_.push_back(Entry{std::string(host), port, std::string(answer)});
}

void ProxyAuthMemory::Forget(std::string_view host, int port) {
  platform::MutexLock guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->port == port && platform::ascii::equals_no_case(it->host, host)) {
      Wipe(it->answer);
      entries_.erase(it);
      return;
    }
  }
}
