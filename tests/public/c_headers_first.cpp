// A host that includes curses and X11's protocol types before the public headers.
#include <X11/Xmd.h>
#include <curses.h>

#include "quenlo/com_ptr.h"
#include "quenlo/event_sink.h"
#include "quenlo/quenlo.h"
#include "quenlo/ref_count.h"
#include "quenlo/verbs.h"

// X11's BOOL is a byte; the control's stays 32 bits in its namespace.
static_assert(sizeof(BOOL) == 1);
static_assert(sizeof(quenlo::BOOL) == 4);
static_assert(TRUE == 1 && FALSE == 0);

bool c_headers_first() {
  const BOOL x11_flag = TRUE;
  const quenlo::BOOL finished = FALSE;
  quenlo::ComPtr<IDispatch> control;
  return x11_flag == 1 && finished == 0 && !control && OK == 0 && ERR == -1 && SUCCEEDED(S_OK) &&
         FAILED(E_FAIL) && ERR_TIMEOUT == 7 && quenlo::kDispStartDownload == 2 &&
         OLEIVERB_PROPERTIES == -7 && FAILED(OLEOBJ_E_INVALIDVERB);
}
