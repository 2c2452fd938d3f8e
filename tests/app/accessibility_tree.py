"""The window through the accessibility bus, as a screen reader sees it.

Started by accessibility-test inside a D-Bus session with the accessibility
bus running, a window manager on the display and the testbed set up. Checks
the name and role of every control, then activates the card with the keyboard
alone and reads every result back through the bus, never from the screen.
"""
import os
import subprocess
import sys
import time

import pyatspi

PROGRAM = os.environ["FENROLA_A11Y_PROGRAM"]
WORK = os.environ["FENROLA_A11Y_WORK"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    return condition


def wait_for(what, probe, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            found = probe()
        except Exception:  # the tree changes under our feet while windows come and go
            found = None
        if found:
            return found
        time.sleep(0.2)
    raise SystemExit("timed out waiting for " + what)


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "quarvel-fenrola":
            return app
    return None


def frame():
    app = application()
    if app is None:
        return None
    for node in walk(app):
        if node.getRole() == pyatspi.ROLE_FRAME and node.name == "Aktivierung Quarvel Fenrola":
            return node
    return None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def controls(root, role):
    return [n for n in walk(root) if n.getRole() == role and showing(n)]


def by_name(root, role, name):
    for node in controls(root, role):
        if node.name == name:
            return node
    return None


def focused(root):
    for node in walk(root):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return node
    return None


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def dialog():
    app = application()
    if app is None:
        return None
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and window.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG) and showing(window):
            return window
    return None


def dialog_text(window):
    return "\n".join(n.name for n in walk(window) if n.getRole() == pyatspi.ROLE_LABEL and n.name)


def keys(*args):
    subprocess.run(["xdotool"] + list(args), check=True)


def type_text(text):
    keys("type", "--delay", "30", text)


def status_line(window):
    node = by_name(window, pyatspi.ROLE_LABEL, "Status")
    return node.description if node is not None and node.description else (text_of(node) if node is not None else "")


out = open(os.path.join(WORK, "program.out"), "w")
app = subprocess.Popen([PROGRAM], stdout=out, stderr=subprocess.STDOUT)
try:
    window = wait_for("the window on the accessibility bus", frame)

    # Every control the operator can reach, by role and name.
    expected = [
        (pyatspi.ROLE_COMBO_BOX, "Art der Nummer"),
        (pyatspi.ROLE_TEXT, "Umsatzsteuer-Identifikations-Nummer (UID)"),
        (pyatspi.ROLE_TEXT, "e-Mail Adresse"),
        (pyatspi.ROLE_PUSH_BUTTON, "Aktivieren"),
        (pyatspi.ROLE_PROGRESS_BAR, "Fortschritt"),
        (pyatspi.ROLE_TEXT, "HEX"),
        (pyatspi.ROLE_PUSH_BUTTON, "Seriennummer HEX kopieren"),
        (pyatspi.ROLE_TEXT, "DEC"),
        (pyatspi.ROLE_PUSH_BUTTON, "Seriennummer DEC kopieren"),
        (pyatspi.ROLE_PUSH_BUTTON, "Zertifikat anzeigen"),
        (pyatspi.ROLE_PUSH_BUTTON, "Hilfe"),
        (pyatspi.ROLE_PUSH_BUTTON, "Details..."),
        (pyatspi.ROLE_MENU, "Datei"),
        (pyatspi.ROLE_MENU, "Hilfe"),
    ]
    for role, name in expected:
        check(by_name(window, role, name) is not None, "%s named '%s'" % (role, name))
    # Nothing a keyboard reaches is nameless.
    for node in walk(window):
        state = node.getState()
        if state.contains(pyatspi.STATE_FOCUSABLE) and showing(node) and node.getRole() != pyatspi.ROLE_FRAME:
            check(bool(node.name), "focusable %s named '%s'" % (node.getRoleName(), node.name))
    # The number field is labelled by the kind choice; the serial fields are read-only.
    number = by_name(window, pyatspi.ROLE_TEXT, "Umsatzsteuer-Identifikations-Nummer (UID)")
    if number is not None:
        labels = [t.name for r in number.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                  for t in (r.getTarget(i) for i in range(r.getNTargets()))]
        check("Art der Nummer" in labels, "number field labelled by the kind choice: %r" % labels)
        check(number.getState().contains(pyatspi.STATE_EDITABLE), "number field editable")
    for name in ("HEX", "DEC"):
        field = by_name(window, pyatspi.ROLE_TEXT, name)
        if check(field is not None, "serial field " + name):
            check(not field.getState().contains(pyatspi.STATE_EDITABLE), "serial field %s read-only" % name)
    email = by_name(window, pyatspi.ROLE_TEXT, "e-Mail Adresse")
    mail_label = by_name(window, pyatspi.ROLE_LABEL, "e-Mail Adresse:")
    if check(email is not None and mail_label is not None, "e-mail field and its label"):
        targets = [r.getTarget(0).name for r in mail_label.getRelationSet()
                   if r.getRelationType() == pyatspi.RELATION_LABEL_FOR]
        check(targets == ["e-Mail Adresse"], "the e-mail label is bound to its field: %r" % targets)

    # The status line reads the card in the reader.
    status = wait_for("the card's status", lambda: "nicht aktiviert" in status_line(window) and status_line(window))
    check("Fenrola-Karte" in status, "status names the card in words: " + status)

    # Keyboard only from here: the number field has the focus at the start.
    start = focused(window)
    check(start is not None and start.name == "Umsatzsteuer-Identifikations-Nummer (UID)",
          "focus starts in the number field: %s" % (start.name if start else None))
    type_text("ATU 1234 5675")
    keys("key", "Tab")
    now = wait_for("focus in the e-mail field", lambda: (focused(window) or window).name == "e-Mail Adresse" and focused(window), 10)
    check(now.name == "e-Mail Adresse", "Tab goes to the e-mail field")
    type_text("office@example.at")
    keys("key", "Return")
    success = wait_for("the result dialog", dialog, 120)
    said = dialog_text(success)
    check("Die Aktivierung war erfolgreich!" in said, "success dialog: " + said)
    keys("key", "Return")
    wait_for("the dialog to close", lambda: dialog() is None, 10)
    hex_field = by_name(window, pyatspi.ROLE_TEXT, "HEX")
    serial = text_of(hex_field) if hex_field is not None else ""
    check(serial.startswith("0x") and len(serial) > 2, "the serial is read from the HEX field: " + serial)
    check(serial in said, "the dialog names the serial %s" % serial)

    # The same card again by its mnemonic: refused, and the card's serial stays readable.
    wait_for("the activated card's status", lambda: "bereits aktiviert" in status_line(window), 30)
    keys("key", "alt+k")
    refused = wait_for("the refusal", dialog, 120)
    said = dialog_text(refused)
    check("bereits aktiviert" in said, "Alt+K pressed Aktivieren, refusal: " + said)
    keys("key", "Return")
    wait_for("the dialog to close", lambda: dialog() is None, 10)
    check(text_of(hex_field) == serial, "the refused card's serial stays shown: " + text_of(hex_field))
finally:
    app.terminate()
    try:
        app.wait(30)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()

if failures:
    print("%d accessibility check(s) failed" % len(failures))
    sys.exit(1)
print("accessibility checks passed")
