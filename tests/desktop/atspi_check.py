#!/usr/bin/python3
# Reads the running window's page over the accessibility bus (AT-SPI), as a screen reader on
# the desktop would, and checks what such a user needs first: the view tabs are tabs with their
# names (the open view and range selected) and the metric strip's labels and values are there
# as text.
#   atspi_check.py TIMEOUT_SECONDS
# Prints what it found; exits 1 with the reason when something is missing.
import sys
import time

import pyatspi

VIEW_TABS = ["Analytics", "Traffic", "Health"]
METRIC_LABELS = ["Total stars", "Total downloads", "Stars today"]


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount).replace("\ufffc", "").strip()
    except NotImplementedError:
        return ""


def walk(node, depth=0, limit=60):
    """Yields every node below `node` in document order (the tree is small; depth is bounded)."""
    if node is None or depth > limit:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:  # a node that went away while being read
            continue
        yield from walk(child, depth + 1, limit)


def quillon_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name and "quillon" in app.name.lower():
            return app
    return None


def look():
    """Returns (problems, what was seen) for one reading of the tree."""
    app = quillon_app()
    if app is None:
        return ["no application named quillon on the accessibility bus"], {}
    tabs = []
    selected = []
    texts = []
    for node in walk(app):
        role = node.getRole()
        if role == pyatspi.ROLE_PAGE_TAB:
            tabs.append(node.name)
            if node.getState().contains(pyatspi.STATE_SELECTED):
                selected.append(node.name)
        content = node.name or text_of(node)
        if content and node.childCount == 0:
            texts.append(content)
        elif role in (pyatspi.ROLE_SECTION, pyatspi.ROLE_STATIC, pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_TEXT):
            own = text_of(node)
            if own:
                texts.append(own)
    problems = []
    for name in VIEW_TABS:
        if name not in tabs:
            problems.append(f"no tab named {name!r} (tabs: {tabs})")
    # The window opens on Analytics and the 30-day range: one selected tab in each list.
    if sorted(selected) != ["30d", "Analytics"]:
        problems.append(f"the selected tabs are {selected}, not Analytics and 30d")
    for label in METRIC_LABELS:
        if label not in texts:
            problems.append(f"no text {label!r}")
            continue
        after = texts[texts.index(label) + 1] if texts.index(label) + 1 < len(texts) else ""
        if not after.replace(",", "").replace(".", "").isdigit():
            problems.append(f"the text after {label!r} is {after!r}, not a figure")
    return problems, {"tabs": tabs, "selected": selected, "texts": texts[:40]}


def main():
    deadline = time.monotonic() + float(sys.argv[1] if len(sys.argv) > 1 else 30)
    while True:
        problems, seen = look()
        if not problems:
            print(
                f"accessibility tree: tabs {seen['tabs']} ({seen['selected']} selected); "
                f"first texts {seen['texts'][:12]}"
            )
            return 0
        if time.monotonic() > deadline:
            for problem in problems:
                print(f"accessibility tree: {problem}", file=sys.stderr)
            print(f"accessibility tree seen: {seen}", file=sys.stderr)
            return 1
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main())
