#pragma once
// COM apartments, per thread.
#include "platform/base/win_error.h"

namespace platform {

enum class Apartment { Sta, Mta };

// S_OK when the thread enters the apartment, S_FALSE when it is already in it
// (counted: needs its own ComLeave), RPC_E_CHANGED_MODE when it is in the
// other one (not counted).
HResult ComEnter(Apartment apartment);
// Undoes one successful ComEnter; the last one leaves the apartment.
void ComLeave();
// The calling thread's apartment; false when it is in none.
bool CurrentApartment(Apartment* apartment);

// Enters on construction and leaves on destruction when the entry succeeded.
class ComScope {
 public:
  explicit ComScope(Apartment apartment) : hr_(ComEnter(apartment)) {}
  ~ComScope() {
    if (entered()) ComLeave();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool entered() const { return Succeeded(hr_); }
  HResult result() const { return hr_; }

 private:
  HResult hr_;
};

}  // namespace platform
