/*
 * Sends key events over D-Bus to a session object that mutter creates on request. Open connects to
 * the given bus, keeps the new session's object path in session_ and starts it; Key and Type then
 * go through Call, which refuses to work without both. The calls are synchronous, so a key has
 * been answered or has failed when they return, with the reason in *why.
 */
#include "tests/support/mutter_keyboard.h"

#include <gio/gio.h>

namespace testing_support {
namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

// Gives "no answer" when no error was set. Clearing also puts the pointer back to null, which GLib
// requires before it is passed to another call.
std::string Take(GError** err) {
  std::string text = *err ? (*err)->message : "no answer";
  g_clear_error(err);
  return text;
}

}  // namespace

MutterKeyboard::~MutterKeyboard() {
  if (!bus_) return;
  if (!session_.empty()) {
    // Stop has to go out while the connection is still held; its outcome changes nothing here, so
    // errors are dropped.
    GVariant* r = g_dbus_connection_call_sync(bus_, kService, session_.c_str(), kSession, "Stop", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  g_object_unref(bus_);
}

bool MutterKeyboard::Open(const std::string& busAddress, std::string* why) {
  GError* err = nullptr;
  // A connection made from an address needs both flags to act as a bus client: one for the client
  // side of the authentication, the other for the Hello message that must come before calls to a
  // named service.
  bus_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus_) {
    *why = "no session bus: " + Take(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus_, kService, "/org/gnome/Mutter/RemoteDesktop",
                                            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) {
    *why = "CreateSession: " + Take(&err);
    return false;
  }
  const gchar* path = nullptr;
  // "&o" only borrows the text from r, so the path is copied into session_ before r is released.
  // As session_ is set before Start, the destructor also stops a session whose Start failed.
  g_variant_get(r, "(&o)", &path);
  session_ = path;
  g_variant_unref(r);
  r = g_dbus_connection_call_sync(bus_, kService, session_.c_str(), kSession, "Start", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) {
    *why = "Start: " + Take(&err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

bool MutterKeyboard::Call(const char* method, const char* signature, uint32_t keysym, bool pressed,
                          std::string* why) {
  if (!bus_ || session_.empty()) {
    *why = "no session";
    return false;
  }
  GError* err = nullptr;
  // The arguments are a floating reference that the call takes over, so they are not released
  // here; the answer in r is.
  GVariant* r = g_dbus_connection_call_sync(bus_, kService, session_.c_str(), kSession, method,
                                            g_variant_new(signature, keysym, gboolean(pressed)), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r) {
    *why = std::string(method) + ": " + Take(&err);
    return false;
  }
  g_variant_unref(r);
  return true;
}

// The release is sent only after the press succeeded.
bool MutterKeyboard::Key(uint32_t keysym, std::string* why) {
  return Call("NotifyKeyboardKeysym", "(ub)", keysym, true, why) &&
         Call("NotifyKeyboardKeysym", "(ub)", keysym, false, why);
}

bool MutterKeyboard::Type(const std::string& text, std::string* why) {
  // Digits and Latin letters are their own keysyms.
  for (const char c : text)
    if (!Key(static_cast<unsigned char>(c), why)) return false;
  return true;
}

}  // namespace testing_support
