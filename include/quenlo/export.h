// Marks what libquenlo_platform.so exports. The library is built with hidden visibility, so only
// declarations under this mark are part of its interface; the rest stays private to it.
#pragma once

#define QUENLO_PLATFORM_API __attribute__((visibility("default")))
