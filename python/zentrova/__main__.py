"""``python -m zentrova``: the ``zentrova`` command (with no arguments, the built-in example)."""

from zentrova.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
