#pragma once
// A keyboard on a private GNOME desktop, as a remote-desktop client of mutter's types: a session
// of its own (org.gnome.Mutter.RemoteDesktop) whose key presses go to the focused window.
// Lifetime: the object owns its bus connection and session; the destructor stops the session.
#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace testing_support {

class MutterKeyboard {
 public:
  MutterKeyboard() = default;
  ~MutterKeyboard();
  MutterKeyboard(const MutterKeyboard&) = delete;
  MutterKeyboard& operator=(const MutterKeyboard&) = delete;

  // Connects to the desktop's bus and starts a session; false with why.
  bool Open(const std::string& busAddress, std::string* why);
  // Presses and releases one key by its keysym (0x30 for "0", 0xff0d for Return).
  bool Key(uint32_t keysym, std::string* why);
  // Types digits and Latin letters as they are.
  bool Type(const std::string& text, std::string* why);

 private:
  bool Call(const char* method, const char* signature, uint32_t keysym, bool pressed, std::string* why);

  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

}  // namespace testing_support
