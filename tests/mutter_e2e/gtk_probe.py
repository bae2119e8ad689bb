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
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*parts):
    print(*parts, flush=True)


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
        css = Gtk.CssProvider()
        # The colour, and one a step off it on every other paint.
        near = "%06x" % (int(colour, 16) ^ 0x010101)
        css.load_from_data(
            ("window, drawingarea { background: #%s; } drawingarea.near { background: #%s; }" % (colour, near)).encode()
        )
        Gtk.StyleContext.add_provider_for_display(
            Gdk.Display.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER
        )
        # Two halves: each touch sequence goes to the half it started on, so two fingers, one
        # on each, are two presses of their own.
        halves = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
        for _ in range(2):
            area = Gtk.DrawingArea(hexpand=True, vexpand=True)
            area.connect("resize", lambda _a, _w, _h: say("size", window.get_width(), window.get_height()))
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
                if area.has_css_class("near"):
                    area.remove_css_class("near")
                else:
                    area.add_css_class("near")
            return True

        GLib.timeout_add(100, repaint)
        window.fullscreen_on_monitor(monitor)
        window.present()

    app.connect("activate", activate)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: (app.quit(), False)[1])
    app.run([])


main()
