#include "platform/process/com.h"

namespace platform {
namespace {

thread_local int t_count = 0;
thread_local Apartment t_apartment = Apartment::Sta;

}  // namespace

HResult ComEnter(Apartment apartment) {
  if (t_count > 0) {
    if (t_apartment != apartment) return RPC_E_CHANGED_MODE;
    ++t_count;
    return S_FALSE;
  }
  t_apartment = apartment;
  t_count = 1;
  return S_OK;
}

void ComLeave() {
  if (t_count > 0) --t_count;
}

bool CurrentApartment(Apartment* apartment) {
  if (t_count == 0) return false;
  if (apartment) *apartment = t_apartment;
  return true;
}

}  // namespace platform
