#pragma once
// The control-request dispatcher: size, buffer, version and field checks in
// front of the handlers, independent of how the request's buffers are reached.
#include <cstddef>
#include <cstdint>

#include "platform/devices/vdd_interface.h"
#include "platform/wdf/wdf.h"

namespace qelvdd {

// Buffers of one buffered control request.
class RequestBuffers {
 public:
  virtual ~RequestBuffers() = default;
  virtual NTSTATUS RetrieveInput(size_t minimum, void** buffer, size_t* length) = 0;
  virtual NTSTATUS RetrieveOutput(size_t minimum, void** buffer, size_t* length) = 0;
};

// The handlers behind the requests. Inputs arrive with their version and the
// fields the dispatcher checks already checked; replies arrive cleared.
class ControlHandlers {
 public:
  virtual ~ControlHandlers() = default;
  virtual NTSTATUS Plug() = 0;
  virtual NTSTATUS Unplug() = 0;
  virtual NTSTATUS SetModes(const platform::vdd::VddModeListRequest& req) = 0;
  virtual void GetState(platform::vdd::VddStateReply* reply) = 0;
  virtual NTSTATUS SetEdid(const platform::vdd::VddEdidRequest& req) = 0;
  virtual NTSTATUS SetCatalog(const platform::vdd::VddCatalogRequest& req) = 0;
  virtual NTSTATUS SetRenderAdapter(const platform::vdd::VddRenderAdapterRequest& req) = 0;
  virtual void GetInfo(platform::vdd::VddInfoReply* reply) = 0;
  virtual NTSTATUS SetLease(const platform::vdd::VddLeaseRequest& req) = 0;
  virtual NTSTATUS StartCapture() = 0;
  virtual NTSTATUS StopCapture() = 0;
  virtual void GetCapture(platform::vdd::VddCaptureInfo* reply) = 0;
  virtual bool CaptureOn() const = 0;
  virtual void GetCursor(platform::vdd::VddCursorInfo* reply) = 0;
  virtual NTSTATUS GetCursorShape(platform::vdd::VddCursorShape* reply) = 0;
};

struct IoctlResult {
  NTSTATUS status;
  size_t bytes;
};

// Checks and dispatches one request; counts and traces failures. Colour mode
// requests are answered here against the driver-wide state.
IoctlResult VddDispatchIoctl(RequestBuffers& request, size_t outputLength, size_t inputLength, uint32_t code,
                             ControlHandlers& handlers);

}  // namespace qelvdd
