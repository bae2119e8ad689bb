/*
 * Copies a source's current texture into a CPU-readable one, maps it and decodes the number from
 * its pixels; a failed creation or mapping gives nullopt.
 */
#pragma once
// The frame number the stand-in compositor painted into a source's last frame.
#include <cstdint>
#include <memory>
#include <optional>

#include "host/cast/capture/frame_source.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"

namespace capture_test {

inline std::optional<uint64_t> PaintedCounter(host::FrameSource& s) {
  namespace gpu = platform::gpu;
  gpu::TextureDesc d = s.GetTexture()->Desc();
  d.usage = gpu::Usage::Staging;
  // A staging texture cannot be bound to the pipeline, so flags inherited from the source's
  // description are cleared.
  d.bindFlags = 0;
  d.miscFlags = 0;
  d.cpuAccessFlags = gpu::kCpuAccessRead;
  std::shared_ptr<gpu::Texture2D> staging;
  if (platform::Failed(s.Device()->CreateTexture2D(d, nullptr, 0, &staging))) return std::nullopt;
  s.Context()->CopyResource(staging.get(), s.GetTexture().get());
  gpu::MappedSubresource m;
  if (platform::Failed(s.Context()->Map(staging.get(), 0, &m))) return std::nullopt;
  // Must run before Unmap, which ends the validity of m.data.
  auto n = platform::display::ReadFrameCounter(m.data, m.rowPitch, d.width, d.height);
  s.Context()->Unmap(staging.get(), 0);
  return n;
}

}  // namespace capture_test
