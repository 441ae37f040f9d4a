"""``python -m quadlevel.blender install|uninstall``: put the add-on into Blender."""

from __future__ import annotations

import argparse
import sys

from . import ADDON_MODULE, BlenderError, install, uninstall


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m quadlevel.blender",
        description="Install the Blender add-on 'Planarize Faces (Quadlevel)' for this "
        "Python's quadlevel.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    for name, text in (("install", "write the add-on"), ("uninstall", "remove the add-on")):
        sub = commands.add_parser(name, help=text)
        sub.add_argument(
            "--addons-dir",
            metavar="DIR",
            help="Blender's add-ons folder (default: ask Blender for its user add-ons folder)",
        )
        sub.add_argument(
            "--blender",
            metavar="PATH",
            help="the Blender executable to ask (default: $BLENDER, else blender on PATH)",
        )
        if name == "install":
            sub.add_argument(
                "--enable",
                action="store_true",
                help="also enable the add-on in Blender's saved preferences",
            )
    args = parser.parse_args(argv)
    try:
        if args.command == "install":
            path = install(args.addons_dir, blender=args.blender, enable=args.enable)
            print(f"installed the Quadlevel add-on: {path}")
            if args.enable:
                print(f"enabled it in Blender's preferences (module {ADDON_MODULE})")
            else:
                print(
                    "enable it in Blender: Edit > Preferences > Add-ons, search 'Quadlevel' "
                    "(or run this command again with --enable)"
                )
        else:
            path = uninstall(args.addons_dir, blender=args.blender)
            print(f"removed {path}" if path else "the Quadlevel add-on was not installed there")
    except (BlenderError, OSError) as exc:
        print(f"quadlevel.blender: error: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
