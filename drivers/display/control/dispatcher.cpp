/*
 * Checks a control request and passes it to its handler. VddDispatchIoctl wraps Dispatch, which
 * picks the request type by code; Input and InputRequest validate and copy what comes in, and
 * Reply_ prepares the buffer for what goes out. Each path ends in a status and a byte count, and
 * the wrapper turns failed allocations into a status, then counts and traces the outcome.
 */
#include "drivers/display/control/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <new>

#include "drivers/display/driver_state.h"
#include "platform/display/desktop_backend.h"

namespace qelvdd {

using namespace platform::vdd;
using platform::trace::kInformation;
using platform::trace::kWarning;

namespace {

// Runs fill on a cleared reply placed directly in the request's output buffer. fill is not called
// unless the buffer holds a whole Reply, so it can write any field without checking sizes.
template <typename Reply, typename Fill>
IoctlResult Reply_(RequestBuffers& request, size_t outputLength, Fill fill) {
  if (outputLength < sizeof(Reply)) return {STATUS_BUFFER_TOO_SMALL, 0};
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS s = request.RetrieveOutput(sizeof(Reply), &buffer, &length);
  if (!NT_SUCCESS(s)) return {s, 0};
  if (buffer == nullptr || length < sizeof(Reply)) return {STATUS_INVALID_PARAMETER, 0};
  auto* reply = static_cast<Reply*>(buffer);  // packed: alignment 1
  // Fields and padding a handler leaves alone go out as zero instead of as old buffer contents.
  std::memset(reply, 0, sizeof(Reply));
  s = fill(reply);
  // A failed fill reports zero bytes, so a half-written reply is not announced to the caller.
  return {s, NT_SUCCESS(s) ? sizeof(Reply) : 0};
}

// Copies the request's payload out of the buffer after the size and version checks.
template <typename Request>
NTSTATUS Input(RequestBuffers& request, size_t inputLength, Request* out) {
  // A longer input is accepted, but only the first sizeof(Request) bytes are copied.
  if (inputLength < sizeof(Request)) return STATUS_BUFFER_TOO_SMALL;
  void* buffer = nullptr;
  size_t length = 0;
  NTSTATUS s = request.RetrieveInput(sizeof(Request), &buffer, &length);
  if (!NT_SUCCESS(s)) return s;
  if (buffer == nullptr || length < sizeof(Request)) return STATUS_INVALID_PARAMETER;
  // The version check and the handler both work on this copy, not on the request's buffer.
  std::memcpy(out, buffer, sizeof(Request));
  if (out->version != 1) return STATUS_REVISION_MISMATCH;
  return STATUS_SUCCESS;
}

// Calls handle only when Input succeeds, and reports zero bytes either way, since these requests
// return nothing but a status.
template <typename Request, typename Handle>
IoctlResult InputRequest(RequestBuffers& request, size_t inputLength, Handle handle) {
  Request req;
  NTSTATUS s = Input(request, inputLength, &req);
  if (!NT_SUCCESS(s)) return {s, 0};
  return {handle(req), 0};
}

// Codes with an input go through InputRequest and codes with a reply through Reply_. Plug and
// unplug use neither, so their buffers are not looked at. h is called on the caller's thread, and
// its exceptions pass through to VddDispatchIoctl.
IoctlResult Dispatch(RequestBuffers& request, size_t outputLength, size_t inputLength, uint32_t code,
                     ControlHandlers& h) {
  switch (code) {
    case kIoctlPlug:
      return {h.Plug(), 0};
    case kIoctlUnplug:
      return {h.Unplug(), 0};
    case kIoctlSetModes:
      return InputRequest<VddModeListRequest>(request, inputLength,
                                              [&](const VddModeListRequest& r) { return h.SetModes(r); });
    case kIoctlSetEdid:
      return InputRequest<VddEdidRequest>(request, inputLength, [&](const VddEdidRequest& r) { return h.SetEdid(r); });
    case kIoctlSetCatalog:
      return InputRequest<VddCatalogRequest>(request, inputLength,
                                             [&](const VddCatalogRequest& r) { return h.SetCatalog(r); });
    case kIoctlSetColor:
      return InputRequest<VddColorRequest>(request, inputLength, [&](const VddColorRequest& r) {
        // Mode 0 is accepted on any system, mode 1 only where modes2 is set. Otherwise mode 1
        // gives STATUS_NOT_SUPPORTED, while mode 2 or above gives STATUS_INVALID_PARAMETER, so a
        // caller can tell a missing capability from a bad number.
        if (r.mode == 0 || (r.mode == 1 && Driver().modes2)) {
          Driver().color = r.mode;
          return STATUS_SUCCESS;
        }
        return r.mode == 1 ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
      });
    case kIoctlSetRenderAdapter:
      return InputRequest<VddRenderAdapterRequest>(
          request, inputLength, [&](const VddRenderAdapterRequest& r) { return h.SetRenderAdapter(r); });
    case kIoctlSetDisplayLease:
      return InputRequest<VddLeaseRequest>(request, inputLength, [&](const VddLeaseRequest& r) { return h.SetLease(r); });
    case kIoctlStartCapture:
      return InputRequest<VddCaptureRequest>(request, inputLength, [&](const VddCaptureRequest& r) {
        // A nonzero reserved field is rejected before the handler runs, so the capture state stays
        // as it was.
        return r.reserved != 0 ? STATUS_INVALID_PARAMETER : h.StartCapture();
      });
    case kIoctlStopCapture:
      return InputRequest<VddCaptureRequest>(request, inputLength, [&](const VddCaptureRequest& r) {
        return r.reserved != 0 ? STATUS_INVALID_PARAMETER : h.StopCapture();
      });
    case kIoctlGetState:
      return Reply_<VddStateReply>(request, outputLength, [&](VddStateReply* r) {
        h.GetState(r);
        return STATUS_SUCCESS;
      });
    case kIoctlGetInfo:
      return Reply_<VddInfoReply>(request, outputLength, [&](VddInfoReply* r) {
        h.GetInfo(r);
        // Added after GetInfo, and with an OR, so the flags the handler has set are kept.
        if (h.CaptureOn()) r->flags |= kInfoCaptureActive;
        return STATUS_SUCCESS;
      });
    case kIoctlGetCapture:
      return Reply_<VddCaptureInfo>(request, outputLength, [&](VddCaptureInfo* r) {
        h.GetCapture(r);
        return STATUS_SUCCESS;
      });
    case kIoctlGetCursor:
      return Reply_<VddCursorInfo>(request, outputLength, [&](VddCursorInfo* r) {
        h.GetCursor(r);
        return STATUS_SUCCESS;
      });
    case kIoctlGetCursorShape:
      return Reply_<VddCursorShape>(request, outputLength, [&](VddCursorShape* r) { return h.GetCursorShape(r); });
    case kIoctlGetDesktop:
      return Reply_<VddDesktopReply>(request, outputLength, [](VddDesktopReply* r) {
        // The desktop the adapter's monitors are made on, as this process chose it.
        const std::string name = platform::display::DesktopIdentity();
        r->version = 1;
        // The name is clipped to the array. One that fills it has no terminating zero, so readers
        // must go by length.
        r->length = uint32_t(std::min(name.size(), sizeof r->name));
        std::memcpy(r->name, name.data(), r->length);
        return STATUS_SUCCESS;
      });
    default:
      return {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
}

}  // namespace

IoctlResult VddDispatchIoctl(RequestBuffers& request, size_t outputLength, size_t inputLength, uint32_t code,
                             ControlHandlers& handlers) {
  IoctlResult r;
  // Handlers and the desktop name may allocate. Running out of memory becomes a status here; other
  // exception types are not caught.
  try {
    r = Dispatch(request, outputLength, inputLength, code, handlers);
  } catch (const std::bad_alloc&) {
    r = {STATUS_NO_MEMORY, 0};
  }
  if (!NT_SUCCESS(r.status)) {
    // Counted whether or not tracing is enabled, and for every kind of failure, including unknown
    // codes and failed allocations.
    Driver().counters.ioctlFailed++;
    if (Trace().Enabled(kWarning)) Trace().Write("IoctlFailed", kWarning, {Hex("Code", code), Status(r.status)});
  } else if (Trace().Enabled(kInformation)) {
    Trace().Write("Ioctl", kInformation, {Hex("Code", code)});
  }
  return r;
}

}  // namespace qelvdd
