// Resolving a redirect's reference against the address it came from: the reference examples of
// RFC 3986 and the forms servers send in Location.
#include <gtest/gtest.h>

#include <string>

#include "http/UrlReference.h"

namespace {

struct ReferenceCase {
  const char* reference;
  const char* target;
};

// The normal and abnormal examples of RFC 3986 section 5.4, base "http://a/b/c/d;p?q".
const ReferenceCase kRfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(UrlReference, ResolvesTheStandardExamples) {
  for (const ReferenceCase& c : kRfcExamples) {
    EXPECT_EQ(ResolveUrlReference("http://a/b/c/d;p?q", c.reference), c.target)
        << "reference " << c.reference;
  }
}

// What redirects carry, from a file on a server with a port.
const ReferenceCase kRedirects[] = {
    {"http://other:81/x.bin", "http://other:81/x.bin"},
    {"HTTPS://secure.example/x", "HTTPS://secure.example/x"},
    {"//mirror:9000/pub/x.bin", "http://mirror:9000/pub/x.bin"},
    {"//mirror", "http://mirror"},
    {"/abs/x.bin?k=v", "http://host:8080/abs/x.bin?k=v"},
    {"next.bin", "http://host:8080/dl/files/next.bin"},
    {"../other/x.bin", "http://host:8080/dl/other/x.bin"},
    {"./a/../b/./c.bin", "http://host:8080/dl/files/b/c.bin"},
    {"http://other/a/./b/../c", "http://other/a/c"},
    {"?page=2", "http://host:8080/dl/files/f.bin?page=2"},
    {"[::1]:8/x", "http://host:8080/dl/files/[::1]:8/x"},  // no scheme: a relative path
    {"//[::1]:8/x", "http://[::1]:8/x"},
};

TEST(UrlReference, ResolvesRedirectTargets) {
  for (const ReferenceCase& c : kRedirects) {
    EXPECT_EQ(ResolveUrlReference("http://host:8080/dl/files/f.bin?old=1", c.reference), c.target)
        << "reference " << c.reference;
  }
}

TEST(UrlReference, BaseWithoutPathOrScheme) {
  EXPECT_EQ(ResolveUrlReference("http://host", "x.bin"), "http://host/x.bin");
  EXPECT_EQ(ResolveUrlReference("http://host", "../x.bin"), "http://host/x.bin");
  EXPECT_EQ(ResolveUrlReference("/no/scheme", "x.bin"), "");
  EXPECT_EQ(ResolveUrlReference("", "http://a/b"), "");
}

}  // namespace
