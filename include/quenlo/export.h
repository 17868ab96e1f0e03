// Marks what libquenlo_platform.so exports. The library is built with hidden visibility, so only
// declarations under this mark are part of its interface; the rest stays private to it.
#pragma once

#define QUENLO_PLATFORM_API __attribute__((visibility("default")))
// Marks what the library keeps to itself although it stands among exported declarations.
#define QUENLO_PLATFORM_LOCAL __attribute__((visibility("hidden")))
