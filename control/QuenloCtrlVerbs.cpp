// IOleVerbs: the verbs a host can offer for the control, and running one.
#include <cstddef>
#include <iterator>

#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "resources/Resources.h"

namespace {

struct VerbEntry {
  std::int32_t lVerb;
  std::uint32_t nNameId;  // string table entry of the display name
  std::uint32_t fuFlags;
  std::uint32_t grfAttribs;
};

// The control's verbs, in the order a host lists them.
constexpr VerbEntry kVerbs[] = {
    {OLEIVERB_PROPERTIES, IDS_VERB_PROPERTIES, MF_STRING, OLEVERBATTRIB_ONCONTAINERMENU},
};

}  // namespace

HRESULT CQuenloCtrl::GetVerbCount(std::uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<std::uint32_t>(std::size(kVerbs));
  return S_OK;
}

HRESULT CQuenloCtrl::GetVerb(std::uint32_t index, OLEVERB* verb) {
  if (verb == nullptr) return E_POINTER;
  *verb = OLEVERB{};
  if (index >= std::size(kVerbs)) return S_FALSE;
  const VerbEntry& entry = kVerbs[index];
  BSTR name = nullptr;
  try {
    name = platform::alloc_bstr(resources::load_string(entry.nNameId));
  } catch (...) {
    name = nullptr;
  }
  if (name == nullptr) return E_OUTOFMEMORY;
  *verb = OLEVERB{entry.lVerb, name, entry.fuFlags, entry.grfAttribs};
  return S_OK;
}

HRESULT CQuenloCtrl::DoVerb(std::int32_t iVerb) {
  switch (iVerb) {
    case OLEIVERB_PROPERTIES: return OnProperties();
    default: return OLEOBJ_E_INVALIDVERB;
  }
}
