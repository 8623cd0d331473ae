#!/usr/bin/python3
"""Reads the running velmorand-client through AT-SPI as a screen reader does.

Walks the tree of every window (main, Options, update), reports each control without a name
and each label that shows a text but has no name, checks the names a user hears for the
entries, the select, the logo and the buttons, presses buttons through AT-SPI actions and
checks that a change of the status line, of the error line and of the update window's status
reaches the bus as a name change carrying the new text. Exits 1 on any problem.
    usage: a11y_check.py BASE_URL
"""
import sys
import time
import urllib.request

import pyatspi
from gi.repository import GLib

BASE_URL = sys.argv[1]
APP = "velmorand-client"
# Roles a user acts on or reads a value from: each must have a name.
CONTROLS = {
    "push button", "toggle button", "check box", "radio button", "combo box", "text",
    "password text", "entry", "page tab", "progress bar", "image", "slider", "spin button",
    "scroll bar", "menu item", "list item",
}
ENTRIES = [
    "Login ou courriel", "Mot de passe", "Login (3+ car.)", "Courriel", "Prénom", "Nom",
    "Langue (fr, en…)", "Date naissance (AAAA-MM-JJ)", "Mot de passe (8+ car.)",
]
problems = []
events = []


def pump(seconds, until=lambda: False):
    """Runs the event loop until `until()` holds or `seconds` have passed."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if until():
            return True
        if not context.iteration(False):
            time.sleep(0.02)
    return until()


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP:
            return app
    return None


def frame(title):
    app = application()
    if app is None:
        return None
    for window in app:
        if window is not None and window.name == title:
            return window
    return None


def walk(acc, path):
    yield acc, path
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, path + [f"{child.getRoleName()} {child.name!r}"])


def read_window(title):
    """Every (role, name, description) in the window; notes the unnamed controls."""
    window = None
    pump(20, lambda: frame(title) is not None)
    window = frame(title)
    if window is None:
        problems.append(f"no window {title!r} in the tree")
        return []
    seen = []
    for acc, path in walk(window, [title]):
        role, name, description = acc.getRoleName(), acc.name, acc.description
        seen.append((role, name, description))
        unnamed = not name.strip()
        # A label is named by its text: unnamed, it shows nothing (an empty error line).
        if unnamed and (role in CONTROLS or (role == "label" and shown_text(acc))):
            problems.append(f"{' > '.join(path)}: a {role} without a name")
    print(f"{title}: {len(seen)} objects")
    for role, name, description in seen:
        if role in CONTROLS or role == "label":
            extra = f" — {description}" if description else ""
            print(f"  {role}: {name!r}{extra}")
    return seen


def shown_text(acc):
    try:
        text = acc.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""


def expect(seen, role, name, where):
    if not any(r == role and n == name for r, n, _ in seen):
        problems.append(f"{where}: no {role} named {name!r}")


def find(title, role, name):
    window = frame(title)
    for acc, _ in walk(window, []):
        if acc.getRoleName() == role and acc.name == name:
            return acc
    return None


def find_described(title, description):
    window = frame(title)
    for acc, _ in walk(window, []):
        if acc.getRoleName() == "label" and acc.description == description:
            return acc
    return None


def check_select(title):
    """The select is named by its value on Linux; what it asks for is its label."""
    window = frame(title)
    for acc, _ in walk(window, []):
        if acc.getRoleName() != "combo box":
            continue
        labels = [target.name
                  for relation in acc.getRelationSet()
                  if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
                  for target in (relation.getTarget(i) for i in range(relation.getNTargets()))]
        print(f"  combo box {acc.name!r} labelled by {labels}")
        if "Pays" not in labels:
            problems.append(f"{title}: the select {acc.name!r} is not labelled 'Pays'")
        return
    problems.append(f"{title}: no select")


def press(title, name):
    button = find(title, "push button", name)
    if button is None:
        problems.append(f"{title}: no button {name!r} to press")
        return False
    action = button.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            return action.doAction(i)
    return action.doAction(0)


def on_name_change(event):
    # The event names the object; its new name is read from it, as a screen reader does, so a
    # quick second change may be read twice.
    try:
        source = event.source
        events.append((source.getRoleName(), source.description, source.name))
    except Exception as error:  # the object may be gone already
        events.append(("?", "?", repr(error)))


def heard(description):
    """The names read on the name changes of the line described as `description`."""
    return [t for r, d, t in events if r == "label" and d == description]


def announced(description, text_start, after=0):
    return any(t.startswith(text_start) for t in heard(description)[after:])


def post(path):
    urllib.request.urlopen(urllib.request.Request(BASE_URL + path, method="POST"), timeout=10)


def main():
    if not pump(30, lambda: application() is not None):
        sys.exit(f"{APP} did not appear on the accessibility bus")
    pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")

    main_title = "Velmorand - Client"
    seen = read_window(main_title)
    for entry in ENTRIES:
        if not any(r in ("text", "password text") and n == entry for r, n, _ in seen):
            problems.append(f"main window: no entry named {entry!r}")
    check_select(main_title)
    expect(seen, "image", "Velmorand", "main window")
    expect(seen, "push button", "Options", "main window")
    expect(seen, "push button", "Se connecter", "main window")
    expect(seen, "push button", "Créer un compte", "main window")
    expect(seen, "page tab", "Connexion", "main window")
    expect(seen, "page tab", "Inscription", "main window")
    for description in ("État de la connexion", "Message d'erreur"):
        if find_described(main_title, description) is None:
            problems.append(f"main window: no line described as {description!r}")

    # The server talks: each new line is a name change on the bus. Give Qt's bridge a moment
    # to learn that someone listens.
    pump(1)
    post("/dev/auth_error?reason=session%20expir%C3%A9e")
    if not pump(20, lambda: announced("Message d'erreur", "  Auth échoué: session expirée")):
        problems.append("the error line's change was not announced")
    before = len(heard("État de la connexion"))
    post("/dev/drop")
    if not pump(20, lambda: announced("État de la connexion", "Déconnecté", before)):
        problems.append("the status line's change to 'Déconnecté' was not announced")

    press(main_title, "Options")
    seen = read_window("Options")
    expect(seen, "push button", "Vérifier les mises à jour", "Options")
    expect(seen, "push button", "Désinstaller le logiciel", "Options")

    press("Options", "Vérifier les mises à jour")
    seen = read_window("Mise à jour")
    expect(seen, "push button", "Plus tard", "update window")
    expect(seen, "push button", "Installer", "update window")
    bar = find("Mise à jour", "progress bar", "Progression de la mise à jour")
    if bar is None:
        problems.append("update window: no progress bar named 'Progression de la mise à jour'")
    if find_described("Mise à jour", "État de la mise à jour") is None:
        problems.append("update window: no status line described as 'État de la mise à jour'")

    press("Mise à jour", "Installer")
    if not pump(30, lambda: announced("État de la mise à jour", "Erreur : intégrité ÉCHEC")):
        problems.append("the update window's refusal was not announced")
    # "Téléchargement et installation en cours…", then the refusal: two changes, two events.
    if not pump(10, lambda: len(heard("État de la mise à jour")) >= 2):
        problems.append("the update window's first status was not announced")
    if bar is not None:
        value = bar.queryValue()
        print(f"progress bar: {value.currentValue} of {value.maximumValue}")
        if value.maximumValue <= 0:
            problems.append("the progress bar exposes no range")

    print("name changes heard:")
    for role, description, text in events:
        print(f"  {role} ({description}): {text!r}")
    if problems:
        print("PROBLEMS:")
        for problem in problems:
            print(f"  {problem}")
        sys.exit(1)
    print("every control named; status, error and update lines announced")


main()
