#!/usr/bin/python3
# A Wayland window fullscreen on one monitor, for the GNOME end-to-end tests: it paints one
# colour (a step off it every other 100 ms, so frames keep coming) and prints, one line each, its
# size, where the pointer is over it and the pointer buttons and touches it receives, in its own
# (= the monitor's) coordinates:
#   size W H | pointer X Y | button-down N X Y | button-up N X Y | touch-down X Y | touch-up X Y
# Usage: gtk_probe.py CONNECTOR RRGGBB
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
gi.require_version("Graphene", "1.0")
from gi.repository import Gdk, GLib, Graphene, Gtk  # noqa: E402


def say(*parts):
    print(*parts, flush=True)


class Painted(Gtk.Widget):
    """Paints one colour, or the one a step off it; says when its size changes."""

    def __init__(self, colour, near, resized):
        super().__init__(hexpand=True, vexpand=True)
        self.resized = resized
        self.colours = [Gdk.RGBA(), Gdk.RGBA()]
        self.colours[0].parse("#" + colour)
        self.colours[1].parse("#" + near)
        self.step = 0

    def toggle(self):
        self.step ^= 1
        self.queue_draw()

    def do_size_allocate(self, width, height, baseline):
        self.resized()

    def do_snapshot(self, snapshot):
        rect = Graphene.Rect().init(0, 0, self.get_width(), self.get_height())
        snapshot.append_color(self.colours[self.step], rect)


def monitor_named(connector):
    monitors = Gdk.Display.get_default().get_monitors()
    for i in range(monitors.get_n_items()):
        m = monitors.get_item(i)
        if m.get_connector() == connector:
            return m
    return None


def main():
    connector, colour = sys.argv[1], sys.argv[2]
    app = Gtk.Application(application_id="org.qel.GtkProbe")

    def activate(app):
        monitor = monitor_named(connector)
        if monitor is None:
            say("no-monitor", connector)
            app.quit()
            return
        window = Gtk.ApplicationWindow(application=app)
        # The colour, and one a step off it on every other paint.
        near = "%06x" % (int(colour, 16) ^ 0x010101)
        # Two halves: each touch sequence goes to the half it started on, so two fingers, one
        # on each, are two presses of their own.
        halves = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
        for _ in range(2):
            area = Painted(colour, near, lambda: say("size", window.get_width(), window.get_height()))
            click = Gtk.GestureClick(button=0)

            def report(gesture, down, x, y, area=area):
                wx, wy = area.translate_coordinates(window, x, y)
                where = (round(wx), round(wy))
                state = "down" if down else "up"
                if gesture.get_current_sequence() is not None:
                    say("touch-" + state, *where)
                else:
                    say("button-" + state, gesture.get_current_button(), *where)

            click.connect("pressed", lambda g, _n, x, y, report=report: report(g, True, x, y))
            click.connect("released", lambda g, _n, x, y, report=report: report(g, False, x, y))

            # A release GTK no longer pairs with its press (its gesture was reset in between) still
            # reached the window.
            def unpaired(_g, x, y, button, sequence, area=area):
                wx, wy = area.translate_coordinates(window, x, y)
                if sequence is None:
                    say("button-up", button, round(wx), round(wy))
                else:
                    say("touch-up", round(wx), round(wy))

            click.connect("unpaired-release", unpaired)

            area.add_controller(click)
            halves.append(area)
        window.set_child(halves)

        motion = Gtk.EventControllerMotion()
        at = [None]

        def pointer(_c, x, y):
            where = (round(x), round(y))
            if where != at[0]:
                at[0] = where
                say("pointer", *where)

        motion.connect("enter", pointer)
        motion.connect("motion", pointer)
        window.add_controller(motion)
        # Painted again and again: mutter sends the monitor's frames on damage, and the tablet
        # sees the window however late its cast started.
        def repaint():
            for area in (halves.get_first_child(), halves.get_last_child()):
                area.toggle()
            return True

        GLib.timeout_add(100, repaint)
        window.fullscreen_on_monitor(monitor)
        window.present()

    app.connect("activate", activate)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: (app.quit(), False)[1])
    app.run([])


main()
