// The main window on a real X server asks the window manager for the frame of the desktop's
// scheme (_GTK_THEME_VARIANT "dark" or "light"), and follows the scheme when it changes.
#include <xcb/xcb.h>

#include <fstream>

#include "tests/x11_program/x11_program_fixture.h"

namespace x11_program {
namespace {

// The variant the window asks for; empty when it asks for none.
std::string ThemeVariant(const std::string& display, uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::string out;
  if (!xcb_connection_has_error(c)) {
    const char name[] = "_GTK_THEME_VARIANT";
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr), &std::free);
    if (atom && atom->atom != XCB_NONE) {
      Reply<xcb_get_property_reply_t> p(
          xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                                 nullptr),
          &std::free);
      if (p)
        out.assign(static_cast<const char*>(xcb_get_property_value(p.get())),
                   static_cast<size_t>(xcb_get_property_value_length(p.get())));
    }
  }
  xcb_disconnect(c);
  return out;
}

class X11TitleBarTest : public X11ProgramTest {
 protected:
  // The desktop's settings in a key file the program watches, as the user's settings would be.
  void SetScheme(const std::string& scheme) {
    const fs::path dir = config_ / "glib-2.0" / "settings";
    fs::create_directories(dir);
    const fs::path file = dir / "keyfile";
    const fs::path next = dir / "keyfile.new";
    std::ofstream(next) << "[org/gnome/desktop/interface]\ncolor-scheme='" << scheme << "'\n";
    fs::rename(next, file);
  }

  fs::path config_ = env.dir() / "config";
  EnvGuard backend_{"GSETTINGS_BACKEND", "keyfile"};
  EnvGuard configHome_{"XDG_CONFIG_HOME", (env.dir() / "config").c_str()};
};

TEST_F(X11TitleBarTest, TheWindowAsksForTheFrameOfTheDesktopsSchemeAndFollowsIt) {
  SetScheme("prefer-dark");
  int port = 0;
  StartQel(&port);
  ASSERT_GT(port, 0);
  const fs::path dir = env.dir() / "xdotool";
  fs::create_directories(dir);
  const fs::path xdotool = *FindTool("xdotool");
  // What the windows of that title ask for (the main window is among them).
  const auto variant = [&] {
    const auto r = RunCaptured(xdotool, {"search", "--onlyvisible", "--name", "^QEL$"}, dir, 20000);
    std::istringstream in(r.out);
    std::string asked;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) asked += ThemeVariant(xorg_.display(), static_cast<uint32_t>(std::stoul(line)));
    return asked;
  };
  ASSERT_TRUE(WaitFor([&] { return variant() == "dark"; }, 20000)) << variant();

  SetScheme("default");
  EXPECT_TRUE(WaitFor([&] { return variant() == "light"; }, 20000)) << variant();
  SetScheme("prefer-dark");
  EXPECT_TRUE(WaitFor([&] { return variant() == "dark"; }, 20000)) << variant();
}

}  // namespace
}  // namespace x11_program
