#!/usr/bin/env python3
"""A scripted desktop portal on the session bus, for running the real program under
dbus-run-session: it owns org.freedesktop.portal.Desktop, answers FileChooser.OpenFile with the
file given, records each call's options as one JSON line, runs the command after "--" as its
child and ends with the child's status. PIDFILE gets this script's process id: a termination
request sent to it goes on to the child while the child runs.

Usage: fake_portal.py --answer FILE --log CALLS.jsonl --pid PIDFILE -- COMMAND [ARGS...]
Exits 77 when python3-dbus or python3-gi is missing."""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys

try:
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
except ImportError as e:
    print("fake_portal: %s" % e, file=sys.stderr)
    sys.exit(77)

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    """One request object; its Response signal carries the answer."""

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def __init__(self, bus, answer, log):
        super().__init__(bus, PATH)
        self.bus = bus
        self.answer = answer
        self.log = log
        self.requests = []

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        plain = {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in options.items()}
        with open(self.log, "a") as f:
            f.write(json.dumps({"method": "OpenFile", "parent_window": str(parent_window), "options": plain}) + "\n")
        token = str(options.get("handle_token", "t%d" % len(self.requests)))
        caller = str(sender).lstrip(":").replace(".", "_")
        handle = "%s/request/%s/%s" % (PATH, caller, token)
        request = Request(self.bus, handle)
        self.requests.append(request)
        uri = pathlib.Path(self.answer).absolute().as_uri()
        # The answer follows the method's reply, as a real portal's does.
        GLib.idle_add(lambda: request.Response(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")}) and False)
        return dbus.ObjectPath(handle)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answer", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pid", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (released when dropped)
    chooser = FileChooser(bus, args.answer, args.log)  # noqa: F841

    child = subprocess.Popen(command)
    tmp = args.pid + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(tmp, args.pid)
    loop = GLib.MainLoop()
    status = {}

    def ended(pid, code):
        status["code"] = code
        loop.quit()

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
    def forward(sig):
        if "code" not in status:
            os.kill(child.pid, sig)
        return True

    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, forward, sig)
    loop.run()
    code = os.waitstatus_to_exitcode(status.get("code", 1 << 8))
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
