#include "http/UrlReference.h"

#include <optional>

namespace {

// The five parts of a URI reference; an absent part differs from an empty one.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits as the regular expression of RFC 3986 appendix B does.
Parts Split(std::string_view text) {
  Parts parts;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  // A scheme is letters, digits, "+-." up to the first ":", before any "/".
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < text.find('/')) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = IsSchemeChar(text[i], i == 0);
    if (valid) {
      parts.scheme = text.substr(0, colon);
      text = text.substr(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    parts.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  parts.path = text;
  return parts;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Parts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference_path);
  std::string merged(base.path.substr(0, slash + 1));
  merged += reference_path;
  return merged;
}

void RemoveLastSegment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../") {
      input.remove_prefix(3);
      RemoveLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      RemoveLastSegment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The first segment, with its leading "/", up to the next "/".
      const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

std::string ResolveUrlReference(std::string_view base_text, std::string_view reference) {
  const Parts base = Split(base_text);
  if (!base.scheme) return {};
  const Parts ref = Split(reference);

  // RFC 3986 section 5.2.2, strict: a reference with a scheme is absolute.
  Parts target;
  std::string path;
  if (ref.scheme) {
    target.scheme = ref.scheme;
    target.authority = ref.authority;
    path = RemoveDotSegments(ref.path);
    target.query = ref.query;
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      path = RemoveDotSegments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        path = std::string(base.path);
        target.query = ref.query ? ref.query : base.query;
      } else {
        path = RemoveDotSegments(ref.path.front() == '/' ? std::string(ref.path)
                                                         : Merge(base, ref.path));
        target.query = ref.query;
      }
    }
  }
  target.fragment = ref.fragment;

  // RFC 3986 section 5.3.
  std::string result(*target.scheme);
  result += ':';
  if (target.authority) {
    result += "//";
    result += *target.authority;
  }
  result += path;
  if (target.query) {
    result += '?';
    result += *target.query;
  }
  if (target.fragment) {
    result += '#';
    result += *target.fragment;
  }
  return result;
}
