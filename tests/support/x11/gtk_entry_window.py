# A GTK 3 window with one focused entry, for tests that type or paste into it. Speaks the line
# protocol of text_target.h on standard input and output.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GLib, Gtk, GdkX11  # noqa: E402

window = Gtk.Window(title="Quillora GTK entry")
window.set_default_size(500, 60)
window.move(0, 0)
entry = Gtk.Entry()
window.add(entry)
window.connect("destroy", Gtk.main_quit)
waiting = []  # replies owed once the entry has the focus


def focused(*_):
    while waiting:
        reply(waiting.pop(0))
    return False


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def take_focus():
    window.present_with_time(GdkX11.x11_get_server_time(window.get_window()))
    entry.grab_focus()


def command(channel, condition):
    line = sys.stdin.readline()
    if not line or line.strip() == "quit":
        Gtk.main_quit()
        return False
    word = line.strip()
    if word == "dump":
        reply("TEXT " + entry.get_text().encode("utf-8").hex())
    elif word == "clear":
        entry.set_text("")
        reply("OK")
    elif word == "focus":
        if entry.has_focus() and window.is_active():
            reply("OK")
        else:
            waiting.append("OK")
            take_focus()
    else:
        reply("ERROR unknown command")
    return True


entry.connect("focus-in-event", focused)
window.connect("notify::is-active", lambda *_: focused() if window.is_active() and entry.has_focus() else None)
window.show_all()
waiting.append("READY 0x%x" % window.get_window().get_xid())
take_focus()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
