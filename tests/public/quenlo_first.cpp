// A host that includes the public headers before curses and X11's protocol types, and links
// nothing of the control: everything here is declared by headers alone.
#include <X11/Xmd.h>
#include <curses.h>

#include <cstdio>

#include "quenlo/com_ptr.h"
#include "quenlo/event_sink.h"
#include "quenlo/quenlo.h"
#include "quenlo/ref_count.h"
#include "quenlo/verbs.h"

static_assert(sizeof(BOOL) == 1);
static_assert(sizeof(quenlo::BOOL) == 4);
static_assert(TRUE == 1 && FALSE == 0);

bool c_headers_first();

int main() {
  const quenlo::BOOL started = TRUE;
  const bool ok = c_headers_first() && started == 1 &&
                  quenlo::kControlClsid == quenlo::kControlClsid && OK == 0;
  std::puts(ok ? "public headers compile beside curses and X11" : "unexpected values");
  return ok ? 0 : 1;
}
