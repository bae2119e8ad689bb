#!/usr/bin/python3
# Whole-picture changes of a fullscreen window on one monitor of a GNOME session, for
# qel_gnome_cast_latency: RATE times a second the window takes a new colour and paints a number
# as the test desktop's barcode in its top-left 64x8 pixels (64 one-pixel columns, a set bit white
# above black): the change number with each bit four columns wide. For each change, once the
# frame that shows it has been handed to the compositor, prints "painted N MICROSECONDS" (N the
# painted number, the system clock). Prints "size W H" once the
# window has its size. It starts still, showing FIRST; SIGUSR2 starts the changes, SIGUSR1 stops
# them ("still N").
# Usage: gnome_changes.py CONNECTOR RATE FIRST
import signal
import sys
import time

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
gi.require_version("Graphene", "1.0")
from gi.repository import Gdk, GLib, Graphene, Gtk  # noqa: E402


def say(*parts):
    print(*parts, flush=True)


def spread(n):
    # Each of the change number's 16 low bits as four equal barcode columns, so that a column
    # keeps its neighbours' value through the encoder's blur; the painted number grows with n.
    out = 0
    for b in range(16):
        if (n >> b) & 1:
            out |= 0xF << (4 * b)
    return out


def main():
    connector, rate, first = sys.argv[1], max(1, int(sys.argv[2])), int(sys.argv[3])
    app = Gtk.Application(application_id="org.qel.GnomeChanges")
    state = {"n": first, "timer": None, "shown": None, "told": None}

    class Picture(Gtk.Widget):
        def do_snapshot(self, snapshot):
            n = spread(state["n"])
            colour = Gdk.RGBA()
            colour.red, colour.green, colour.blue, colour.alpha = (
                ((n * 67) % 200 + 40) / 255, ((n * 113 + 88) % 200 + 40) / 255, ((n * 29 + 44) % 200 + 40) / 255, 1)
            snapshot.append_color(colour, Graphene.Rect().init(0, 0, self.get_width(), self.get_height()))
            black, white = Gdk.RGBA(), Gdk.RGBA()
            black.parse("#000000")
            white.parse("#ffffff")
            snapshot.append_color(black, Graphene.Rect().init(0, 0, 64, 8))
            for b in range(64):
                snapshot.append_color(white, Graphene.Rect().init(b, 0 if (n >> b) & 1 else 4, 1, 4))
            state["shown"] = n
            size = (self.get_width(), self.get_height())
            if size != state.get("size"):
                state["size"] = size
                say("size", *size)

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
        area = Picture(hexpand=True, vexpand=True)
        window.set_child(area)

        def after_paint(_clock):
            # The frame with this change has gone to the compositor.
            if state["shown"] is not None and state["shown"] != state["told"]:
                state["told"] = state["shown"]
                say("painted", state["shown"], time.time_ns() // 1000)

        def change():
            state["n"] += 1
            area.queue_draw()
            return True

        def start():
            if state["timer"] is None:
                state["timer"] = GLib.timeout_add(max(1, round(1000 / rate)), change)
            return True

        def stop():
            if state["timer"] is not None:
                GLib.source_remove(state["timer"])
                state["timer"] = None
            say("still", state["n"])
            return True

        def realized(_w):
            window.get_frame_clock().connect("after-paint", after_paint)

        window.connect("realize", realized)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, stop)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, start)
        window.fullscreen_on_monitor(monitor)
        window.present()

    app.connect("activate", activate)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (app.quit(), False)[1])
    app.run([])


main()
