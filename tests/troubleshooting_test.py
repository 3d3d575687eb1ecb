#!/usr/bin/env python3
"""TROUBLESHOOTING.md kept complete: every message a user can see stands in it.

  tests/troubleshooting_test.py SOURCE_DIR [TROUBLESHOOTING_FILE]

The messages are found by their text in src/ (wherever they live, whatever the file is called):

- a line's head, the fixed text a line the program or the supervisor writes starts with
  ("Failed to start server: ", "multistream-supervisor: stopped by Ctrl-C"): a literal that opens
  with a capitalised word and a word after it, or with "multistream-supervisor" and a space or a
  colon. The help texts of the metric families (a literal right after "gauge" or "counter") are
  the metrics' own documentation, not messages. Each head must open a code span of the document,
  one that no longer head opens.
- the rest of a message: every literal of a statement that builds one, that is a statement with
  a head in it, a call that writes a line (fatal, logLine, writeStderr, .line, .log), a call that
  makes an error's text (Error, atMark, errnoText, windowsError, fail), or a change of a variable
  messages are built in (line, msg, why, hint, note, text, m); a named text (kForm, kEscapeHint)
  such a statement uses counts as one of its literals. Each such piece with a word in it must
  stand in a code span, as a whole word or words ("wait" is not found in "waiting"), unless it
  is the text of an error that no line shows (NEVER_SHOWN, with why).
- the status page's alerts: the text of each role="alert" element of src/page/*.html, up to its
  first tag, must stand in the document as it is.

The document's code spans are compared with Markdown's "\\|" read as "|". A message added to the
code and not explained fails here, with its text and the file it is in.
"""
import pathlib
import re
import sys

SINKS = r"\b(?:fatal|logLine|writeStderr)\(|\.(?:line|log)\("
BUILDERS = r"\b(?:Error|atMark|errnoText|windowsError|fail)\("
VARIABLES = r"\b(?:line|msg|why|hint|note|text|m)\s*\+?=[^=]"
CONSTANT = re.compile(r"\b(k[A-Z]\w*)\s*=\s*L?@\s*$")
MESSAGE = re.compile("|".join((SINKS, BUILDERS, VARIABLES)))
HEAD = re.compile(r"^(?:[A-Z][A-Za-z]* [a-z]|multistream-supervisor[ :(])")
METRIC_TYPES = {"gauge", "counter"}
# Texts of errors that no line ever shows, each with why; one that src/ no longer has fails too.
NEVER_SHOWN = {
    "SetHandleInformation": "keepFromChildren on Windows: its failure drops that one connection",
}
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}


def statements(source):
    """The statements of C++ `source` (split at ; { and }, comments and preprocessor lines left
    out), each as its code with every string literal replaced by "@", and its literals, adjacent
    ones joined."""
    out, code, literals = [], [], []
    i, n = 0, len(source)
    last_was_literal = False
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
            continue
        if source.startswith("/*", i):
            i = source.find("*/", i) + 2
            continue
        if c == "#" and source[source.rfind("\n", 0, i) + 1 : i].strip() == "":
            i = source.find("\n", i)  # a preprocessor line: an #include's or an #error's text
            i = n if i < 0 else i
            continue
        if c == "'":  # a character literal: '"' must not open a string
            j = i + 1
            while source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            code.append(source[i : j + 1])
            i = j + 1
            continue
        if c == '"':
            j, text = i + 1, []
            while source[j] != '"':
                if source[j] == "\\":
                    text.append(ESCAPES.get(source[j + 1], "\\" + source[j + 1]))
                    j += 2
                else:
                    text.append(source[j])
                    j += 1
            if last_was_literal:
                literals[-1] += "".join(text)
            else:
                literals.append("".join(text))
                code.append("@")
            last_was_literal = True
            i = j + 1
            continue
        if not c.isspace():
            last_was_literal = False
        if c in ";{}":
            out.append(("".join(code), literals))
            code, literals = [], []
        else:
            code.append(c)
        i += 1
    out.append(("".join(code), literals))
    return out


def trimmed(piece):
    """A piece of a message without the spaces and punctuation it is joined to others by, and
    without a bracket at either end whose partner is in another piece."""
    while True:
        t = piece.strip(" \n:;,.\"")
        if t.startswith(")") or (t.startswith("(") and ")" not in t):
            t = t[1:]
        if t.endswith("(") or (t.endswith(")") and "(" not in t):
            t = t[:-1]
        if t == piece:
            return t
        piece = t


def has_word(piece):
    return re.search(r"[A-Za-z]{2}", piece) is not None


def found_as_words(piece, spans):
    """Whether `piece` stands in a span with no letter, digit or _ right before or after it."""
    pattern = re.compile(r"(?<!\w)" + re.escape(piece) + r"(?!\w)")
    return any(pattern.search(s) for s in spans)


def main():
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} SOURCE_DIR [FILE]", file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    doc = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "TROUBLESHOOTING.md"
    text = doc.read_text(encoding="utf-8")
    spans = [s.replace("\\|", "|").replace("\n", " ") for s in re.findall(r"`([^`]+)`", text)]

    files = {path.name: statements(path.read_text(encoding="utf-8"))
             for path in sorted((root / "src").iterdir()) if path.suffix in (".cpp", ".h")}
    # Named texts (const char* kForm = "..."), which a message may take by their name.
    constants = {}
    for parts in files.values():
        for code, literals in parts:
            m = CONSTANT.search(code)
            if m and len(literals) == 1:
                constants[m.group(1)] = literals[0]

    heads, pieces = {}, {}
    for name, parts in files.items():
        previous = None
        for code, literals in parts:
            opened = False
            for literal in literals:
                if HEAD.match(literal) and previous not in METRIC_TYPES:
                    heads.setdefault(literal.rstrip(": \n"), name)
                    opened = True
                previous = literal
            if opened or MESSAGE.search(code):
                named = [constants[k] for k in re.findall(r"\bk[A-Z]\w*", code) if k in constants]
                for literal in literals + named:
                    if has_word(literal):
                        pieces.setdefault(trimmed(literal), name)

    alerts = {}
    for path in sorted((root / "src" / "page").glob("*.html")):
        for m in re.finditer(r'role="alert"[^>]*>([^<]+)', path.read_text(encoding="utf-8")):
            alerts[m.group(1).strip()] = path.name

    failures = []
    for head, where in sorted(heads.items()):
        # A span of its own: "multistream-supervisor: stopped by Ctrl-C" is not explained by the
        # row of "multistream-supervisor: stopped by Ctrl-C; the run and its encoders ended".
        longer = [h for h in heads if h != head and h.startswith(head)]
        if not any(s.startswith(head) and not any(s.startswith(h) for h in longer) for s in spans):
            failures.append(f'no code span opens with the line "{head}" ({where})')
    for piece, why in NEVER_SHOWN.items():
        if pieces.pop(piece, None) is None:
            failures.append(f'"{piece}" is listed as never shown ({why}), but src/ has no such text')
    for piece, where in sorted(pieces.items()):
        if not found_as_words(piece, spans):
            failures.append(f'no code span holds "{piece}" ({where})')
    for alert, where in sorted(alerts.items()):
        if alert not in " ".join(text.split()):
            failures.append(f'the status page\'s alert "{alert}" ({where}) is not in it')

    # The search itself must have found the messages it exists for: about as many as there are,
    # and one of each way a message is made (a fatal line, a supervisor's line, a logged line, the
    # YAML reader's reason, a hint by its name, a reason of the system's).
    for kind, found, least in (("line heads", heads, 20), ("message pieces", pieces, 60),
                               ("page alerts", alerts, 1)):
        if len(found) < least:
            failures.append(f"found only {len(found)} {kind} in src/, fewer than {least}")
    for sample, found in (("Error reading config file", heads),
                          ("multistream-supervisor: stopped by Ctrl-C", heads),
                          ("starting it again in", pieces), ("nesting deeper than", pieces),
                          ("want host:port, such as 127.0.0.1:9464", pieces),
                          ("inotify_init1", pieces)):
        if sample not in found:
            failures.append(f'the search of src/ missed "{sample}"')

    for f in failures:
        print(f"FAIL: {doc.name}: {f}", file=sys.stderr)
    if failures:
        return 1
    print(f"troubleshooting test: {len(heads)} line heads, {len(pieces)} message pieces and "
          f"{len(alerts)} page alert(s), each in {doc.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
