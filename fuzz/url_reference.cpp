// A redirect's Location resolved against the address that sent it, and dot-segment removal.
// The input is the base URL, a newline, and the reference.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ResolveThread.h"
#include "fuzz/fuzz_check.h"
#include "http/UrlReference.h"

namespace {

// The scheme of `url` as a reference's is found: a letter, then letters, digits and "+-.", up
// to a ":" that comes before any "/", "?" or "#"; empty when there is none.
std::string_view SchemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > url.find_first_of("/?#")) return {};
  const std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return {};
  }
  return scheme;
}

// Whether `url` names an authority ("//" after its scheme, before any query or fragment).
bool HasAuthority(std::string_view url) {
  const std::string_view scheme = SchemeOf(url);
  std::string_view rest = scheme.empty() ? url : url.substr(scheme.size() + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.substr(0, 2) == "//";
}

void CheckDotSegments(std::string_view path) {
  const std::string removed = RemoveDotSegments(path);
  FUZZ_CHECK(removed.size() <= path.size());
  if (!path.empty() && path.front() == '/') {
    // An absolute path keeps its root, and has no dot segment left to remove.
    FUZZ_CHECK(!removed.empty() && removed.front() == '/');
    FUZZ_CHECK(RemoveDotSegments(removed) == removed);
    FUZZ_CHECK(removed.find("/./") == std::string::npos);
    FUZZ_CHECK(removed.find("/../") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string base(input.text('\n'));
  const std::string reference(input.rest());
  CheckDotSegments(reference);

  const std::string target = ResolveUrlReference(base, reference);
  const std::string_view base_scheme = SchemeOf(base);
  // Only a base without a scheme resolves nothing.
  FUZZ_CHECK(target.empty() == base_scheme.empty());
  if (target.empty()) return 0;

  // The target is absolute: the reference's scheme, or the base's.
  const std::string_view scheme = SchemeOf(target);
  FUZZ_CHECK(!scheme.empty());
  FUZZ_CHECK(scheme == base_scheme || scheme == SchemeOf(reference));
  // An absolute target resolves to itself, wherever it is found. Left out: a path that starts
  // with "//" without an authority before it, which reads as an authority once written.
  const bool authority = !SchemeOf(reference).empty() || HasAuthority(reference)
                             ? HasAuthority(reference)
                             : HasAuthority(base);
  // Also left out: a reference of a query or fragment alone, which takes the base's path as it
  // stands, dot segments and all.
  const bool base_path = SchemeOf(reference).empty() && !HasAuthority(reference) &&
                         reference.substr(0, reference.find_first_of("?#")).empty();
  if (!base_path && (authority || !HasAuthority(target))) {
    FUZZ_CHECK(ResolveUrlReference(base, target) == target);
    FUZZ_CHECK(ResolveUrlReference(target, target) == target);
  }
  // A Location that names something is followed to the same target.
  if (!reference.empty()) FUZZ_CHECK(RedirectTarget(reference, base) == target);
  return 0;
}
