// A camera application for manual runs against the system's camera service:
//   qel-camera-client list
//   qel-camera-client read [name] [width] [height] [frames] [file]
// "read" opens the camera (default "QEL Camera" at 1280x720), reads the frames (default 30),
// prints each frame's size, sample time and mean luma, and writes the last one as raw NV12 to
// the file when one is named.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/camera/camera_client.h"

namespace cam = platform::camera;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd != "list" && cmd != "read") {
    std::fprintf(stderr, "usage: %s list | read [name] [width] [height] [frames] [file]\n", argv[0]);
    return 2;
  }
  cam::CameraClient client;
  if (!client.Connect(true)) {
    std::fprintf(stderr, "the camera service did not answer\n");
    return 1;
  }
  if (cmd == "list") {
    std::vector<cam::CameraListing> cams;
    if (!client.List(&cams)) return 1;
    for (const auto& c : cams) std::printf("%s\t%s\n", c.name.c_str(), c.symbolicLink.c_str());
    return 0;
  }
  const std::string name = argc > 2 ? argv[2] : "QEL Camera";
  const uint32_t w = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1280;
  const uint32_t h = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 720;
  const int frames = argc > 5 ? std::atoi(argv[5]) : 30;
  const platform::HResult hr = client.Open(name, w, h);
  if (platform::Failed(hr)) {
    std::fprintf(stderr, "open failed: 0x%08X\n", unsigned(hr));
    return 1;
  }
  cam::CameraFrame f;
  for (int i = 0; i < frames; ++i) {
    const platform::HResult r = client.ReadFrame(2000, &f);
    if (platform::Failed(r)) {
      std::fprintf(stderr, "read failed: 0x%08X\n", unsigned(r));
      return 1;
    }
    unsigned long sum = 0;
    for (size_t k = 0; k < size_t(f.width) * f.height; ++k) sum += f.nv12[k];
    std::printf("%ux%u t=%lld mean luma %lu\n", f.width, f.height, static_cast<long long>(f.sampleTime),
                sum / (unsigned long)(f.width * f.height));
  }
  if (argc > 6) std::ofstream(argv[6], std::ios::binary).write(reinterpret_cast<const char*>(f.nv12.data()),
                                                               std::streamsize(f.nv12.size()));
  client.Close();
  return 0;
}
