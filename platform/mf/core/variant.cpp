/*
 * Compares two property variants: the type tags have to agree first, and then only the member that
 * belongs to that tag is compared.
 */
#include "platform/mf/core/variant.h"

namespace platform::mf {

bool operator==(const PropVariant& a, const PropVariant& b) {
  if (a.vt_ != b.vt_) return false;
  switch (a.vt_) {
    case VT_EMPTY: return true;
    case VT_R8: return a.dbl_ == b.dbl_;
    case VT_UNKNOWN: return a.unk_.Get() == b.unk_.Get();
    case VT_UI4: case VT_I8: case VT_UI8: return a.num_ == b.num_;
    case VT_LPWSTR: return a.str_ == b.str_;
    case VT_CLSID: return a.guid_ == b.guid_;
    case VT_BLOB_UI1: return a.blob_ == b.blob_;
  }
  return false;
}

}  // namespace platform::mf
