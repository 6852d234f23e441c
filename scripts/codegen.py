"""Helpers shared by the scripts that turn data/ into C++ tables.

Every generator emits its table as text and hands it to write_if_changed(),
so an unchanged table keeps its timestamp and does not trigger a rebuild.
"""


def rows(values, per_line=8, indent="    "):
    """Comma-terminated lines of `per_line` already formatted values."""
    return [indent + ", ".join(values[i:i + per_line]) + ","
            for i in range(0, len(values), per_line)]


def write_if_changed(path, text):
    """Writes `text` to `path` (LF line ends) unless it already holds exactly that."""
    try:
        with open(path, encoding="ascii", newline="") as f:
            if f.read() == text:
                return
    except (OSError, UnicodeDecodeError):
        pass
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
