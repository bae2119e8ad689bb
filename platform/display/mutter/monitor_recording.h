#pragma once
// A recording of one of mutter's monitors for a duplication of it: a screen-cast session of its
// own with RecordMonitor (the cursor as metadata) and the consumer of its PipeWire stream. mutter
// sends a picture when the monitor's content changed. Ending the object stops the session (in
// the mutter that made it: one that came since may have reused its path);
// mutter ends it itself when the monitor goes or the process's bus connection closes (Alive()
// false then).
//
// Lifetime: the owner (a duplication's frames) keeps it while the duplication lasts; calls are
// safe from any thread, Open and the destructor block on the bus: off the window's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/topology.h"

namespace platform::display::mutter {

class MonitorRecording {
 public:
  // Records the monitor of connector, shown at mode; null with why. owner: the bus name of the
  // mutter to ask (its unique name), else whichever has mutter's name now; nodeMs: how long mutter
  // may take to give the stream; pictures false: the cursor only.
  static std::unique_ptr<MonitorRecording> Open(const std::string& connector, const Mode& mode, std::string* why,
                                                const std::string& owner = {}, uint32_t nodeMs = 10000,
                                                bool pictures = true);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  const std::string& Connector() const { return connector_; }
  // The screen-cast session's object path.
  const std::string& SessionPath() const { return session_; }
  bool Alive() { return stream_ && stream_->Alive(); }
  PipeWireStream& Stream() { return *stream_; }

 private:
  MonitorRecording() = default;

  std::string connector_, session_;
  std::string owner_;  // the mutter that made the session
  std::unique_ptr<PipeWireStream> stream_;
};

}  // namespace platform::display::mutter
