/*
 * Defines the GUIDs and small constants that label media types, samples, device streams, device
 * sources and virtual cameras. Some GUIDs are keys under which an attribute store holds a value;
 * others, such as MFVideoFormat_NV12, are themselves stored as values. Both kinds are matched by
 * value, so one changed digit makes a different identifier.
 */
#pragma once
// Attribute keys and well-known identifiers of the media platform.
#include "platform/process/com.h"

namespace platform::mf {

using com::MakeGuid;

// Media types.
inline constexpr com::Guid MF_MT_MAJOR_TYPE = MakeGuid("48EBA18E-F8C9-4687-BF11-0A74C9F96A8F");
inline constexpr com::Guid MF_MT_SUBTYPE = MakeGuid("F7E34C9A-42E8-4714-B74B-CB29D72C35E5");
// By Media Foundation convention a single 64-bit value with the width in the upper half and the
// height in the lower: 1920x1080 is 0x0000078000000438.
inline constexpr com::Guid MF_MT_FRAME_SIZE = MakeGuid("1652C33D-D6B2-4012-B834-72030849A37D");
// Packed like the frame size, numerator above denominator: 30/1 is 0x0000001E00000001.
inline constexpr com::Guid MF_MT_FRAME_RATE = MakeGuid("C459A2E8-3D2C-4E44-B132-FEE5156C7BB0");
inline constexpr com::Guid MF_MT_PIXEL_ASPECT_RATIO = MakeGuid("C6376A1E-8D0A-4027-BE45-6D9A0AD39BB6");
inline constexpr com::Guid MF_MT_INTERLACE_MODE = MakeGuid("E2724BB8-E676-4806-B4B2-A8D6EFB44CCD");
// IsCompressedFormat falls back on this key when MF_MT_COMPRESSED is absent; a missing or zero
// value then means compressed.
inline constexpr com::Guid MF_MT_ALL_SAMPLES_INDEPENDENT = MakeGuid("C9173739-5E56-461C-B713-46FB995CB95F");
inline constexpr com::Guid MF_MT_AVG_BITRATE = MakeGuid("20332624-FB0D-4D9E-BD0D-CBF6786C102E");
inline constexpr com::Guid MF_MT_COMPRESSED = MakeGuid("3AFD0CEE-18F2-4BA5-A110-8BEA502E1F92");
inline constexpr com::Guid MF_MT_DEFAULT_STRIDE = MakeGuid("644B4E48-1E02-4516-B0EB-C01CA9D49AC6");

inline constexpr com::Guid MFMediaType_Video = MakeGuid("73646976-0000-0010-8000-00AA00389B71");
// The first group is the FOURCC read as a little-endian number: 0x3231564E is the bytes 4E 56 31
// 32, which spell NV12. The remaining groups are the same for the formats here.
inline constexpr com::Guid MFVideoFormat_NV12 = MakeGuid("3231564E-0000-0010-8000-00AA00389B71");
inline constexpr com::Guid MFVideoFormat_RGB32 = MakeGuid("00000016-0000-0010-8000-00AA00389B71");
inline constexpr com::Guid MFVideoFormat_YUY2 = MakeGuid("32595559-0000-0010-8000-00AA00389B71");
// A value for MF_MT_INTERLACE_MODE, not a key.
inline constexpr uint32_t MFVideoInterlace_Progressive = 2;

// Samples.
inline constexpr com::Guid MFSampleExtension_Token = MakeGuid("8294DA66-F328-4805-B551-00DEB4C57A61");

// Device streams.
inline constexpr com::Guid MF_DEVICESTREAM_STREAM_CATEGORY = MakeGuid("2939E7B8-A62E-4579-B674-D4073DFABBBA");
inline constexpr com::Guid MF_DEVICESTREAM_STREAM_ID = MakeGuid("11BD5120-D124-446B-88E6-17060257FFF9");
inline constexpr com::Guid MF_DEVICESTREAM_FRAMESERVER_SHARED = MakeGuid("1CB378E9-B279-41D4-AF97-34A243E68320");
inline constexpr com::Guid MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = MakeGuid("17145FD1-1B2B-423C-8001-2B6833ED3588");
// A value for MF_DEVICESTREAM_STREAM_CATEGORY, not a key.
inline constexpr com::Guid PINNAME_VIDEO_CAPTURE = MakeGuid("FB6C4281-0353-11D1-905F-0000C0CC16BA");
inline constexpr uint32_t MFFrameSourceTypes_Color = 1;

// Device sources.
inline constexpr com::Guid MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = MakeGuid("C60AC5FE-252A-478F-A0EF-BC8FA5F7CAD3");
// The value MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE takes for video capture devices; the symbolic link
// below is a key again.
inline constexpr com::Guid MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID = MakeGuid("8AC3587A-4AE7-42D8-99E0-0A6013EEF90F");
inline constexpr com::Guid MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK =
    MakeGuid("58F0AAD8-22BF-4F8A-BB3D-D2C4978C6E2F");

// Virtual cameras.
inline constexpr com::Guid MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES =
    MakeGuid("F0273718-4A4D-4AC5-A15D-305EB5E90667");
inline constexpr com::Guid MF_VIRTUALCAMERA_ASSOCIATED_CAMERA_SOURCES = MakeGuid("1BB79E7C-5D83-438C-94D8-E5F0DF6D3279");
inline constexpr com::Guid MF_VIRTUALCAMERA_CONFIGURATION_APP_PACKAGE_FAMILY_NAME =
    MakeGuid("658ABE51-8044-462E-97EA-E676FD72055F");

// Sensor profiles.
inline constexpr com::Guid MF_DEVICEMFT_SENSORPROFILE_COLLECTION = MakeGuid("36EBDC44-B12C-441B-89F4-08B2F41A9CFC");
inline constexpr com::Guid KSCAMERAPROFILE_Legacy = MakeGuid("B4894D81-62B7-4EEC-8740-80658C4A9D3E");
inline constexpr com::Guid KSCAMERAPROFILE_HighFrameRate = MakeGuid("566E6113-8C35-48E7-B89F-D23FDC1219DC");

}  // namespace platform::mf
