#pragma once
// Asynchronous calls: a callback is invoked with a result object on the platform's work queue.
#include <cstdint>
#include <functional>

#include "platform/mf/errors.h"

namespace platform::mf {

using com::ComPtr;
using com::Guid;
using com::IUnknown;

struct IMFAsyncResult : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("AC6B7889-0740-4D51-8619-905994A55CC6");
  using Base = IUnknown;
  // The caller's state object (added reference); E_POINTER when none was given.
  virtual HResult GetState(IUnknown** state) = 0;
  virtual HResult GetStatus() = 0;
  virtual HResult SetStatus(HResult status) = 0;
  // The operation's object (added reference); E_POINTER when none.
  virtual HResult GetObject(IUnknown** object) = 0;
};

struct IMFAsyncCallback : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("A27003CF-2354-4F2A-8D6A-AB7CFF15437E");
  using Base = IUnknown;
  // E_NOTIMPL: the default queue.
  virtual HResult GetParameters(uint32_t* flags, uint32_t* queue) = 0;
  virtual HResult Invoke(IMFAsyncResult* result) = 0;
};

HResult MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state, IMFAsyncResult** result);
// Invokes the result's callback on the work queue, later.
HResult MFInvokeCallback(IMFAsyncResult* result);
// The callback a result was made for (added reference); null when none.
ComPtr<IMFAsyncCallback> CallbackOf(IMFAsyncResult* result);

// Runs work on the process's work-queue thread, in order.
void PutWorkItem(std::function<void()> work);

}  // namespace platform::mf
