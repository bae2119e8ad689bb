/*
 * Gives the platform code one set of numbers for three result conventions and the conversions
 * between them. A driver's NTSTATUS becomes a Win32 error through NtStatusToWin32, and a Win32
 * error becomes an HRESULT through HResultFromWin32; there is no way back, as both steps can lose
 * detail. The conventions disagree on what failure looks like: non-zero for Win32 errors, a
 * negative value for an HRESULT, the top two bits for an NTSTATUS. Test each with its own helper.
 * Everything is constexpr, so the values also serve as case labels.
 */
#pragma once
// Result codes of the platform layer: Win32 error numbers, HRESULTs and the
// NTSTATUS values a driver completes its requests with.
#include <cstdint>

namespace platform {

using HResult = int32_t;
using NtStatus = uint32_t;

// Win32 error numbers.
inline constexpr int ERROR_SUCCESS = 0;
inline constexpr int ERROR_INVALID_FUNCTION = 1;
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_PATH_NOT_FOUND = 3;
inline constexpr int ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr int ERROR_BAD_ENVIRONMENT = 10;
inline constexpr int ERROR_NOT_SAME_DEVICE = 17;
inline constexpr int ERROR_FILE_EXISTS = 80;
inline constexpr int ERROR_FILE_TOO_LARGE = 223;
inline constexpr int ERROR_DIR_NOT_EMPTY = 145;
inline constexpr int ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr int ERROR_DISK_FULL = 112;
inline constexpr int ERROR_ALREADY_EXISTS = 183;
inline constexpr int ERROR_MOD_NOT_FOUND = 126;
inline constexpr int ERROR_BAD_EXE_FORMAT = 193;
inline constexpr int ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr int ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr int ERROR_INVALID_HANDLE = 6;
inline constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int ERROR_NOT_READY = 21;
inline constexpr int ERROR_BAD_COMMAND = 22;
inline constexpr int ERROR_BAD_LENGTH = 24;
inline constexpr int ERROR_GEN_FAILURE = 31;
inline constexpr int ERROR_NOT_SUPPORTED = 50;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_SEM_TIMEOUT = 121;
inline constexpr int ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr int ERROR_INVALID_NAME = 123;
inline constexpr int ERROR_MORE_DATA = 234;
inline constexpr int ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr int ERROR_OPERATION_ABORTED = 995;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr int ERROR_NOT_FOUND = 1168;
inline constexpr int ERROR_REVISION_MISMATCH = 1306;
inline constexpr int ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr int ERROR_DEVICE_REMOVED = 1617;
inline constexpr int ERROR_INVALID_STATE = 5023;

// HRESULTs.
inline constexpr HResult S_OK = 0;
// Positive, so Succeeded() holds for it; code that must tell it from S_OK has to compare the
// value.
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
// The top bit is set, so Failed() holds although the name speaks of something still pending; test
// for it before a general failure check.
inline constexpr HResult E_PENDING = static_cast<HResult>(0x8000000Au);
// The low 16 bits are 0x57, which is 87: the same value as
// HResultFromWin32(ERROR_INVALID_PARAMETER).
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult E_NOTFOUND = static_cast<HResult>(0x80070490u);  // from ERROR_NOT_FOUND
inline constexpr HResult RPC_E_CHANGED_MODE = static_cast<HResult>(0x80010106u);
inline constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0u);
// The DXGI codes share the upper half 0x887A and differ only in the low bits. They do not come
// from Win32 errors, so HResultFromWin32 never yields them.
inline constexpr HResult DXGI_ERROR_UNSUPPORTED = static_cast<HResult>(0x887A0004u);
inline constexpr HResult DXGI_ERROR_DEVICE_REMOVED = static_cast<HResult>(0x887A0005u);
inline constexpr HResult DXGI_ERROR_DEVICE_HUNG = static_cast<HResult>(0x887A0006u);
inline constexpr HResult DXGI_ERROR_DEVICE_RESET = static_cast<HResult>(0x887A0007u);
inline constexpr HResult DXGI_ERROR_DRIVER_INTERNAL_ERROR = static_cast<HResult>(0x887A0020u);

// HResult is signed, so the severity bit 31 is the sign: 0x80004005 is negative and fails, while 0
// and 1 succeed.
constexpr bool Succeeded(HResult hr) { return hr >= 0; }
constexpr bool Failed(HResult hr) { return hr < 0; }
// Sets the failure bit and facility 7 (Win32) above the low 16 bits of the error: 5 becomes
// 0x80070005 and 1168 (0x490) becomes E_NOTFOUND. Zero stays S_OK. A negative argument is taken to
// be an HRESULT already and passes unchanged, so converting twice does no harm.
constexpr HResult HResultFromWin32(int error) {
  return error <= 0 ? static_cast<HResult>(error)
                    : static_cast<HResult>((static_cast<uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// NTSTATUS values.
inline constexpr NtStatus STATUS_SUCCESS = 0x00000000u;
inline constexpr NtStatus STATUS_PENDING = 0x00000103u;
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005u;  // warning: partial output
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001u;
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = 0xC0000002u;
inline constexpr NtStatus STATUS_INFO_LENGTH_MISMATCH = 0xC0000004u;
inline constexpr NtStatus STATUS_INVALID_HANDLE = 0xC0000008u;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000Du;
inline constexpr NtStatus STATUS_NO_SUCH_DEVICE = 0xC000000Eu;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022u;
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
inline constexpr NtStatus STATUS_REVISION_MISMATCH = 0xC0000059u;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
inline constexpr NtStatus STATUS_NO_MEMORY = 0xC000009Au;  // what the drivers complete an allocation failure with
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = 0xC00000A3u;
inline constexpr NtStatus STATUS_IO_TIMEOUT = 0xC00000B5u;
inline constexpr NtStatus STATUS_INVALID_DEVICE_STATE = 0xC0000184u;
inline constexpr NtStatus STATUS_NOT_FOUND = 0xC0000225u;
inline constexpr NtStatus STATUS_DEVICE_NOT_CONNECTED = 0xC000009Du;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BBu;
inline constexpr NtStatus STATUS_CANCELLED = 0xC0000120u;
inline constexpr NtStatus STATUS_DEVICE_REMOVED = 0xC00002B6u;

// Severity as the I/O manager reads it.
constexpr bool NtSuccess(NtStatus s) { return (s >> 30) <= 1; }  // success or informational
// A warning is not a success for NtSuccess, though output may have been delivered: 0x80000005 >>
// 30 is 2. Code that wants the partial output has to ask for this case too.
constexpr bool NtWarning(NtStatus s) { return (s >> 30) == 2; }
// 0xC0000001 >> 30 is 3. NtSuccess, NtWarning and NtError split the four severities, so exactly
// one of them holds for any status.
constexpr bool NtError(NtStatus s) { return (s >> 30) == 3; }

// The Win32 error a DeviceIoControl caller sees for a driver's completion status.
constexpr int NtStatusToWin32(NtStatus s) {
  // Several statuses share one Win32 error, so the caller cannot recover the status:
  // STATUS_NOT_IMPLEMENTED and STATUS_INVALID_DEVICE_REQUEST both give ERROR_INVALID_FUNCTION. A
  // new STATUS constant needs its own case here, or it falls to the default.
  switch (s) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    // Differs from STATUS_BUFFER_TOO_SMALL below: ERROR_MORE_DATA tells the caller that the buffer
    // holds part of the output.
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case STATUS_INFO_LENGTH_MISMATCH: return ERROR_BAD_LENGTH;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_REVISION_MISMATCH: return ERROR_REVISION_MISMATCH;
    // STATUS_NO_MEMORY has the same value and so arrives here as well; a second label for it would
    // not compile.
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
    case STATUS_IO_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_FOUND: return ERROR_NOT_FOUND;
    case STATUS_INVALID_DEVICE_STATE: return ERROR_BAD_COMMAND;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_DEVICE_REMOVED: return ERROR_DEVICE_REMOVED;
    // Statuses without a case keep only their severity: STATUS_PENDING (0x103) gives
    // ERROR_SUCCESS, while an unlisted warning or error gives ERROR_MR_MID_NOT_FOUND.
    default: return NtSuccess(s) ? ERROR_SUCCESS : ERROR_MR_MID_NOT_FOUND;
  }
}

}  // namespace platform
