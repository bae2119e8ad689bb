// The dark frame asked of the window manager on the X desktop (a private Xorg with the dummy
// driver): the window's _GTK_THEME_VARIANT follows the latest wish, and the call returns while
// the server answers nobody.
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/desktop/windows/window_attributes.h"
#include "platform/display/desktop_backend.h"
#include "tests/support/child_process.h"
#include "tests/support/xorg_dummy.h"

namespace {

namespace desk = platform::desktop;
using testing_support::WaitFor;

// The fixture opens its own xcb connection and a 200 by 100 window that it does not map, passes
// the window's id to SetWindowAttribute, and reads the property back over that same connection.
// Nothing promises that the property has changed when the call returns, so the tests poll Variant
// through WaitFor. One test freezes the server with a signal; from then until it is woken, nothing
// that needs a reply may be called.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

class XFrameVariantTest : public testing_support::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    platform::display::ResetDesktopBackendForTest();
    ASSERT_EQ(platform::display::DesktopBackend(), platform::display::Desktop::X11);
    c_ = xcb_connect(xorg_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // sizeof counts the terminating null, which is no part of the atom's name. The 0 for
    // only_if_exists lets the server create the atom, so variant_ is usable before anyone has set
    // the property.
    const char name[] = "_GTK_THEME_VARIANT";
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr),
                                        &std::free);
    ASSERT_TRUE(atom);
    variant_ = atom->atom;
  }
  void TearDown() override {
    // An assertion that fails between SIGSTOP and SIGCONT leaves the server frozen, so it is woken
    // before the clean-up that talks to it.
    if (stopped_) ::kill(xorg_.pid(), SIGCONT);
    if (c_) xcb_disconnect(c_);
    desk::ClearWindowAttributes();
    platform::display::ResetDesktopBackendForTest();
    XorgDummyTest::TearDown();
  }

  // A window without the property gives an empty string and a failed request gives "?", so neither
  // passes for a variant.
  std::string Variant() {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window_, variant_, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                               nullptr),
        &std::free);
    if (!p) return "?";
    return std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                       static_cast<size_t>(xcb_get_property_value_length(p.get())));
  }
  bool Ask(bool dark) {
    const uint32_t v = dark ? 1 : 0;
    return desk::SetWindowAttribute(window_, desk::kAttrUseImmersiveDarkMode, &v, sizeof v);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t variant_ = XCB_NONE;
  bool stopped_ = false;
};

TEST_F(XFrameVariantTest, TheWindowAsksForTheLatestVariant) {
  ASSERT_TRUE(Ask(true));
  EXPECT_TRUE(WaitFor([&] { return Variant() == "dark"; }, 10000)) << Variant();
  // The property is dark at this point, so the light awaited below can only come from the last of
  // these three wishes.
  ASSERT_TRUE(Ask(false));
  ASSERT_TRUE(Ask(true));
  ASSERT_TRUE(Ask(false));
  EXPECT_TRUE(WaitFor([&] { return Variant() == "light"; }, 10000)) << Variant();
  EXPECT_EQ(desk::WindowAttribute(window_, desk::kAttrUseImmersiveDarkMode), std::optional<uint32_t>(0));
}

// The server stopped: the calls still return, and the wish that stands once it goes on is the
// last one.
TEST_F(XFrameVariantTest, ACallReturnsWhileTheServerAnswersNobody) {
  ASSERT_TRUE(Ask(false));
  ASSERT_TRUE(WaitFor([&] { return Variant() == "light"; }, 10000)) << Variant();
  ASSERT_EQ(::kill(xorg_.pid(), SIGSTOP), 0);
  stopped_ = true;
  EXPECT_TRUE(Ask(true));
  EXPECT_TRUE(Ask(false));
  EXPECT_TRUE(Ask(true));
  // Read while the server is still stopped, so the answer cannot depend on a reply from it.
  EXPECT_EQ(desk::WindowAttribute(window_, desk::kAttrUseImmersiveDarkMode), std::optional<uint32_t>(1));
  ASSERT_EQ(::kill(xorg_.pid(), SIGCONT), 0);
  stopped_ = false;
  EXPECT_TRUE(WaitFor([&] { return Variant() == "dark"; }, 10000)) << Variant();
}

}  // namespace
