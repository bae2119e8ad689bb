/*
 * Names the failure codes of the media platform. Apart from ERROR_SET_NOT_FOUND, a plain Win32
 * code, the constants have the top bit set, which marks failure in an HRESULT. They are written
 * unsigned and cast because they lie above the range of a signed 32-bit integer.
 */
#pragma once
// HRESULTs of the media platform.
#include "platform/base/win_error.h"
#include "platform/process/com.h"

namespace platform::mf {

// Lacks the failure bit, so it would read as success if returned as an HResult.
inline constexpr int ERROR_SET_NOT_FOUND = 1170;
// 0x8007 in the upper half marks a wrapped Win32 code, and the lower half holds it: 0x7A is 122.
inline constexpr HResult E_NOT_SUFFICIENT_BUFFER = static_cast<HResult>(0x8007007Au);  // from ERROR_INSUFFICIENT_BUFFER

inline constexpr HResult MF_E_PLATFORM_NOT_INITIALIZED = static_cast<HResult>(0xC00D36B0u);
inline constexpr HResult MF_E_BUFFERTOOSMALL = static_cast<HResult>(0xC00D36B1u);
inline constexpr HResult MF_E_INVALIDREQUEST = static_cast<HResult>(0xC00D36B2u);
// Stands both for a type without a major type and for one that a media type handler does not list.
inline constexpr HResult MF_E_INVALIDMEDIATYPE = static_cast<HResult>(0xC00D36B4u);
inline constexpr HResult MF_E_NOT_INITIALIZED = static_cast<HResult>(0xC00D36B6u);
inline constexpr HResult MF_E_UNSUPPORTED_SERVICE = static_cast<HResult>(0xC00D36BAu);
inline constexpr HResult MF_E_UNEXPECTED = static_cast<HResult>(0xC00D36BBu);
inline constexpr HResult MF_E_INVALIDTYPE = static_cast<HResult>(0xC00D36BDu);
inline constexpr HResult MF_E_INVALIDINDEX = static_cast<HResult>(0xC00D36BFu);
inline constexpr HResult MF_E_UNSUPPORTED_TIME_FORMAT = static_cast<HResult>(0xC00D36C5u);
inline constexpr HResult MF_E_NOT_FOUND = static_cast<HResult>(0xC00D36D5u);
inline constexpr HResult MF_E_MULTIPLE_BEGIN = static_cast<HResult>(0xC00D36D9u);
inline constexpr HResult MF_E_BAD_STARTUP_VERSION = static_cast<HResult>(0xC00D36E3u);
inline constexpr HResult MF_E_ATTRIBUTENOTFOUND = static_cast<HResult>(0xC00D36E6u);
// A passing state, as a later GetEvent may succeed; MF_E_SHUTDOWN is final for a queue.
inline constexpr HResult MF_E_NO_EVENTS_AVAILABLE = static_cast<HResult>(0xC00D3E80u);
inline constexpr HResult MF_E_INVALID_STATE_TRANSITION = static_cast<HResult>(0xC00D3E82u);
inline constexpr HResult MF_E_SHUTDOWN = static_cast<HResult>(0xC00D3E85u);
inline constexpr HResult MF_E_UNSUPPORTED_FORMAT = static_cast<HResult>(0xC00D3E98u);
inline constexpr HResult MF_E_SAMPLEALLOCATOR_EMPTY = static_cast<HResult>(0xC00D4A3Eu);
// The hosting process has no package identity.
inline constexpr HResult APPMODEL_ERROR_NO_PACKAGE = static_cast<HResult>(0x80073D54u);

}  // namespace platform::mf
