#!/usr/bin/python3
# A Wayland window fullscreen on one monitor that paints one colour of a list at a time and then
# stands still: nothing is painted again until SIGUSR1 asks for the next colour. Prints "size W H"
# once it has its size, and "colour N" once colour N (from 0) was drawn.
# Usage: gtk_colours.py CONNECTOR RRGGBB,RRGGBB,...
import signal
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
gi.require_version("Graphene", "1.0")
from gi.repository import Gdk, GLib, Graphene, Gtk  # noqa: E402


def say(*parts):
    print(*parts, flush=True)


class Painted(Gtk.Widget):
    """Paints colour number `index`; says so after the frame that shows it."""

    def __init__(self, colours, resized):
        super().__init__(hexpand=True, vexpand=True)
        self.colours = []
        for c in colours:
            rgba = Gdk.RGBA()
            rgba.parse("#" + c)
            self.colours.append(rgba)
        self.index = 0
        self.told = -1
        self.resized = resized

    def next(self):
        if self.index + 1 < len(self.colours):
            self.index += 1
            self.queue_draw()

    def do_size_allocate(self, width, height, baseline):
        self.resized()

    def do_snapshot(self, snapshot):
        rect = Graphene.Rect().init(0, 0, self.get_width(), self.get_height())
        snapshot.append_color(self.colours[self.index], rect)
        if self.told != self.index:
            index = self.index
            clock = self.get_frame_clock()

            def painted(_clock):
                clock.disconnect(handler[0])
                if self.told != index:
                    self.told = index
                    say("colour", index)

            handler = [clock.connect("after-paint", painted)]


def main():
    connector, colours = sys.argv[1], sys.argv[2].split(",")
    app = Gtk.Application(application_id="org.qel.GtkColours")

    def activate(app):
        monitor = None
        monitors = Gdk.Display.get_default().get_monitors()
        for i in range(monitors.get_n_items()):
            if monitors.get_item(i).get_connector() == connector:
                monitor = monitors.get_item(i)
        if monitor is None:
            say("no-monitor", connector)
            app.quit()
            return
        window = Gtk.ApplicationWindow(application=app)
        area = Painted(colours, lambda: say("size", window.get_width(), window.get_height()))
        window.set_child(area)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: (area.next(), True)[1])
        window.fullscreen_on_monitor(monitor)
        window.present()

    app.connect("activate", activate)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (app.quit(), False)[1])
    app.run([])


main()
