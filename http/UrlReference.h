// Resolution of a URL reference (a redirect's "Location", for example) against the address it
// was found at, as RFC 3986 section 5 defines it: an absolute URL stands as it is (its dot
// segments removed), a scheme-relative "//host:port/p" takes the base's scheme, an
// absolute path the base's authority, a relative path is merged with the base's directory,
// and "." and ".." segments are removed; a query or fragment is kept as written.
#pragma once

#include <string>
#include <string_view>

// The target URL of `reference` found at `base` (an absolute URL). Returns the empty string
// when `base` has no scheme, so that nothing can be resolved against it. Touches nothing
// else; any thread.
std::string ResolveUrlReference(std::string_view base, std::string_view reference);

// "." and ".." segments removed from `path` (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path);
