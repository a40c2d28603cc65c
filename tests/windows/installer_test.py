#!/usr/bin/env python3
"""Installs the Windows package silently under Wine, checks what it installed
against the .zip of the same files, and uninstalls it again: once keeping the
user's profile, once asked to remove it. Runs in the Wine prefix that
scripts/test-windows made (WINEPREFIX), which must not hold an install yet.

    installer_test.py <setup.exe> <windows.zip> <icons/icon.ico>
"""
import os
import re
import subprocess
import sys
import time
import zipfile
from pathlib import Path

WINE = os.environ.get("KESTRONE_WINE", "/usr/lib/wine/wine64")
PRODUCT = "Kestrone Companion"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KestroneCompanion"
CHECK_RESOURCES = Path(__file__).with_name("check_resources.py")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message, file=sys.stderr)
    return condition


def wine(*arguments, timeout=180):
    return subprocess.run([WINE, *arguments], capture_output=True, timeout=timeout,
                          env=dict(os.environ, WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "")
                                   + ";winemenubuilder.exe=d"))


def registry_values(key):
    """The values of a key as `reg query` lists them, or None without the key."""
    result = wine("reg", "query", key)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        match = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
        if match:
            values[match.group(1)] = match.group(3)
    return values


def user_folder():
    users = [p for p in (Path(os.environ["WINEPREFIX"]) / "drive_c" / "users").iterdir()
             if p.name != "Public" and (p / "AppData").is_dir()]
    if len(users) != 1:
        sys.exit("expected one user in the Wine prefix, found %s" % [p.name for p in users])
    return users[0]


def files_below(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)
    return True


def install(setup, packed, icon):
    user = user_folder()
    folder = user / "AppData" / "Local" / "Programs" / PRODUCT
    shortcut = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / (PRODUCT + ".lnk")

    # Silent: no question (the prefix has no WebView2 runtime), and it goes on.
    result = wine(setup, "/S")
    check(result.returncode == 0, "the silent install ended with %d" % result.returncode)

    installed = files_below(folder) if folder.is_dir() else {}
    check(installed.pop("uninstall.exe", None) is not None, "no uninstall.exe in %s" % folder)
    check(installed == packed, "installed files differ from the .zip's: %s against %s"
          % (sorted(installed), sorted(packed)))

    target = ("%s\\kestrone-companion.exe" % PRODUCT).encode()
    if check(shortcut.is_file(), "no Start-menu shortcut at %s" % shortcut):
        link = shortcut.read_bytes()
        check(target in link or target.decode().encode("utf-16-le") in link,
              "the shortcut does not lead to the installed program")

    values = registry_values(UNINSTALL_KEY) or {}
    windows_folder = "C:\\users\\%s\\AppData\\Local\\Programs\\%s" % (user.name, PRODUCT)
    check(values.get("DisplayName") == PRODUCT, "uninstall entry's DisplayName: %r" % values.get("DisplayName"))
    check(values.get("DisplayVersion") == "0.6.0", "uninstall entry's DisplayVersion: %r" % values.get("DisplayVersion"))
    check(values.get("UninstallString", "").lower() == ('"%s\\uninstall.exe"' % windows_folder).lower(),
          "uninstall entry's UninstallString: %r" % values.get("UninstallString"))

    program = folder / "kestrone-companion.exe"
    if program.is_file():
        resources = subprocess.run([sys.executable, str(CHECK_RESOURCES), str(program), icon])
        check(resources.returncode == 0, "the installed program's resources are wrong")
    return user, folder, shortcut


def uninstall(folder, shortcut, *options):
    # The uninstaller runs on from a copy of itself and returns at once.
    result = wine(str(folder / "uninstall.exe"), "/S", *options)
    check(result.returncode == 0, "the uninstaller ended with %d" % result.returncode)
    gone = wait_until(lambda: not folder.exists() and not shortcut.exists(), 120)
    check(gone, "left behind: %s" % ([str(p) for p in folder.rglob("*")] if folder.exists() else [str(shortcut)]))
    check(registry_values(UNINSTALL_KEY) is None, "the uninstall entry is still there")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    setup, archive, icon = sys.argv[1:]
    with zipfile.ZipFile(archive) as packed_zip:
        packed = {name.removeprefix(PRODUCT + "/"): packed_zip.read(name)
                  for name in packed_zip.namelist() if not name.endswith("/")}
    check({"kestrone-companion.exe", "WebView2Loader.dll", "licenses/WebView2.txt"} <= packed.keys(),
          "the .zip lacks the program, the loader or its licence: %s" % sorted(packed))

    user, folder, shortcut = install(setup, packed, icon)
    profile = user / "AppData" / "Local" / "kestrone.companion"
    beside = user / "AppData" / "Local" / "kestrone.companion.other"
    (profile / "WebView2").mkdir(parents=True)
    (profile / "WebView2" / "Local State").write_text("{}")
    beside.mkdir()
    uninstall(folder, shortcut)
    check((profile / "WebView2" / "Local State").is_file(), "uninstalling removed the user's profile unasked")

    user, folder, shortcut = install(setup, packed, icon)
    uninstall(folder, shortcut, "/REMOVEPROFILE")
    check(not profile.exists(), "/REMOVEPROFILE left the profile")
    check(beside.is_dir(), "/REMOVEPROFILE removed more than the profile")

    print("installer under Wine: %s" % ("%d failures" % len(failures) if failures else "all good"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
