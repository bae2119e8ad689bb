#pragma once
// Camera sensor profiles: a profile id (type and index) with constraints and per-stream
// media-type filters such as "((RES==;FRT<=30,1;SUT==))".
#include <cstdint>
#include <string>

#include "platform/mf/errors.h"
#include "platform/mf/core/variant.h"

namespace platform::mf {

struct SENSORPROFILEID {
  Guid Type;
  uint32_t Index = 0;
  uint32_t Unused = 0;
};

struct IMFSensorProfile : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("22F765D1-8DAB-4107-846D-56BAF72215E7");
  using Base = IUnknown;
  virtual HResult GetProfileId(SENSORPROFILEID* id) = 0;
  // One filter per stream; a later one for the same stream replaces it. E_INVALIDARG for an
  // empty filter or one whose parentheses do not balance.
  virtual HResult AddProfileFilter(uint32_t streamId, const char* filter) = 0;
  // MF_E_NOT_FOUND when the stream has none.
  virtual HResult GetProfileFilter(uint32_t streamId, std::string* filter) = 0;
  virtual HResult GetConstraints(std::string* constraints) = 0;
};

struct IMFSensorProfileCollection : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("C95EA55B-0187-48BE-9353-8D2507662351");
  using Base = IUnknown;
  virtual uint32_t GetProfileCount() = 0;
  virtual HResult GetProfile(uint32_t index, IMFSensorProfile** profile) = 0;
  // E_INVALIDARG when a profile with the same id is there already.
  virtual HResult AddProfile(IMFSensorProfile* profile) = 0;
  virtual HResult FindProfile(const SENSORPROFILEID* id, IMFSensorProfile** profile) = 0;
  virtual void RemoveProfileByIndex(uint32_t index) = 0;
};

// constraints may be null (none).
HResult MFCreateSensorProfile(const Guid& profileType, uint32_t profileIndex, const char* constraints,
                              IMFSensorProfile** profile);
HResult MFCreateSensorProfileCollection(IMFSensorProfileCollection** collection);

}  // namespace platform::mf
