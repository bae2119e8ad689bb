#!/usr/bin/python3
# A known picture fullscreen on one monitor of a GNOME session, for qel_gnome_capture_bench:
# eight bars of flat colour across the width (their colours in BARS below, the same in the
# benchmark), and in the upper half a white square that moves 16 px at every frame of the window's
# frame clock. SIGUSR1 stops the
# square (the picture then stands still), SIGUSR2 moves it again. Prints "size W H" once the
# window has its size, and "still" once it stopped.
# Usage: gnome_pattern.py CONNECTOR
import signal
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

BARS = [(0x10, 0x20, 0x30), (0xF0, 0xE0, 0xD0), (0x20, 0xC0, 0x40), (0xC0, 0x30, 0x20),
        (0x30, 0x40, 0xE0), (0x80, 0x80, 0x80), (0x60, 0xA0, 0x20), (0xE0, 0xE0, 0x30)]
SQUARE = 120


def say(*parts):
    print(*parts, flush=True)


def main():
    connector = sys.argv[1]
    app = Gtk.Application(application_id="org.qel.GnomePattern")
    state = {"frame": 0, "tick": None}

    def place(fixed, square):
        n = state["frame"]
        w, h = fixed.get_width() or 1920, fixed.get_height() or 1080
        fixed.move(square, (n * 16) % (w - SQUARE), 60 + (n * 8) % (h // 2 - SQUARE - 60))

    def activate(app):
        monitors = Gdk.Display.get_default().get_monitors()
        monitor = None
        for i in range(monitors.get_n_items()):
            if monitors.get_item(i).get_connector() == connector:
                monitor = monitors.get_item(i)
        if monitor is None:
            say("no-monitor", connector)
            app.quit()
            return
        window = Gtk.ApplicationWindow(application=app)
        css = "".join(".bar%d { background: #%02x%02x%02x; }" % (i, *c) for i, c in enumerate(BARS))
        css += ".square { background: #ffffff; }"
        provider = Gtk.CssProvider()
        provider.load_from_data(css.encode())
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), provider,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_USER)
        bars = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
        for i in range(len(BARS)):
            bar = Gtk.DrawingArea(hexpand=True, vexpand=True)
            bar.add_css_class("bar%d" % i)
            bars.append(bar)
        bars.get_first_child().connect(
            "resize", lambda _a, _w, _h: say("size", window.get_width(), window.get_height()))
        fixed = Gtk.Fixed()
        square = Gtk.DrawingArea()
        square.set_size_request(SQUARE, SQUARE)
        square.add_css_class("square")
        fixed.put(square, 0, 60)
        overlay = Gtk.Overlay()
        overlay.set_child(bars)
        overlay.add_overlay(fixed)
        window.set_child(overlay)

        def step(_widget, _clock):
            state["frame"] += 1
            place(fixed, square)
            return True

        def move():
            if state["tick"] is None:
                state["tick"] = fixed.add_tick_callback(step)
            return True

        def stop():
            if state["tick"] is not None:
                fixed.remove_tick_callback(state["tick"])
                state["tick"] = None
            say("still")
            return True

        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, stop)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, move)
        move()
        window.fullscreen_on_monitor(monitor)
        window.present()

    app.connect("activate", activate)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (app.quit(), False)[1])
    app.run([])


main()
