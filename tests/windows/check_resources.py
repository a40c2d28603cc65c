#!/usr/bin/env python3
"""Checks what kestrone-companion.exe carries for Windows, by reading the file:
its subsystem, its main thread's stack reserve, and its resources (the icon
group, the version record and the manifest).

    check_resources.py <kestrone-companion.exe> <icons/icon.ico>
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
VOS_NT_WINDOWS32 = 0x00040004
VFT_APP = 1

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Executable:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a 64-bit PE file")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.stack_reserve = struct.unpack_from("<Q", data, optional + 72)[0]
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x lies in no section" % rva)

    def resources(self):
        """{type: {name: [(language, bytes)]}}; names and types are numbers or texts."""
        if self.resource_rva == 0:
            return {}
        base = self.offset(self.resource_rva)

        def name_of(entry_name):
            if entry_name & 0x80000000:
                at = base + (entry_name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return entry_name

        def directory(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                entry_name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield name_of(entry_name), target

        tree = {}
        for kind, kind_target in directory(0):
            names = tree.setdefault(kind, {})
            for name, name_target in directory(kind_target & 0x7FFFFFFF):
                for language, data_entry in directory(name_target & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + data_entry)
                    at = self.offset(rva)
                    names.setdefault(name, []).append((language, self.data[at:at + size]))
        return tree


def only(resources, kind, what):
    names = resources.get(kind, {})
    if not check(len(names) == 1, "%s: expected one resource, found %d" % (what, len(names))):
        return None, None
    (name, languages), = names.items()
    if not check(len(languages) == 1, "%s: expected one language, found %d" % (what, len(languages))):
        return name, None
    return name, languages[0][1]


def ico_images(path):
    data = open(path, "rb").read()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((width or 256, height or 256, bits, data[offset:offset + size]))
    return images


def check_icons(resources, icon_file):
    name, group = only(resources, RT_GROUP_ICON, "icon group")
    check(name == 32512, "icon group: id %r, expected 32512" % (name,))
    if group is None:
        return
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    check(kind == 1, "icon group: type %d, expected 1 (icon)" % kind)
    wanted = ico_images(icon_file)
    check([w for w, _, _, _ in wanted] == [32, 16, 24, 48, 64, 256],
          "icon file: sizes %s, expected 32, 16, 24, 48, 64, 256" % [w for w, _, _, _ in wanted])
    if not check(count == len(wanted), "icon group: %d images, the icon file has %d" % (count, len(wanted))):
        return
    icons = resources.get(RT_ICON, {})
    for i, (width, height, bits, image) in enumerate(wanted):
        w, h, _, _, _, entry_bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        check((w or 256, h or 256, entry_bits) == (width, height, 32),
              "icon group image %d: %dx%d at %d bits, expected %dx%d at 32" % (i, w or 256, h or 256, entry_bits, width, height))
        stored = icons.get(icon_id, [(None, b"")])[0][1]
        check(stored.startswith(b"\x89PNG\r\n\x1a\n"), "icon image %d (%dx%d) is not PNG" % (i, width, height))
        check(stored == image and size == len(image), "icon image %d (%dx%d) differs from the icon file's" % (i, width, height))
    check(len(icons) == len(wanted), "%d icon images, expected %d" % (len(icons), len(wanted)))


def version_nodes(data, at, end):
    """The children of a version block: (key, value bytes, children range, type)."""
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        if length == 0:
            break
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        children_at = (value_at + value_size + 3) & ~3
        yield key, data[value_at:value_at + value_size], kind, (children_at, at + length)
        at = (at + length + 3) & ~3


def check_version(resources):
    name, record = only(resources, RT_VERSION, "version record")
    if record is None:
        return
    (key, value, _, children), = version_nodes(record, 0, len(record))
    check(key == "VS_VERSION_INFO", "version record: key %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls, _, _, os_, file_type = struct.unpack_from("<10I", value, 0)
    check(signature == 0xFEEF04BD, "version record: no fixed part")
    check((file_ms, file_ls) == (0x00000006, 0), "file version %#x.%#x, expected 0.6.0.0" % (file_ms, file_ls))
    check((product_ms, product_ls) == (0x00000006, 0), "product version %#x.%#x, expected 0.6.0.0" % (product_ms, product_ls))
    check(os_ == VOS_NT_WINDOWS32, "operating system %#x, expected VOS_NT_WINDOWS32" % os_)
    check(file_type == VFT_APP, "file type %d, expected VFT_APP" % file_type)
    tables = []
    for block, _, _, (start, end) in version_nodes(record, *children):
        if block == "StringFileInfo":
            for table, _, _, (table_start, table_end) in version_nodes(record, start, end):
                strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in version_nodes(record, table_start, table_end)}
                tables.append((table, strings))
    check([t for t, _ in tables] == ["000004b0"], "string tables %s, expected one, 000004b0" % [t for t, _ in tables])
    if tables:
        check(tables[0][1] == {"FileDescription": "Kestrone Companion", "ProductName": "Kestrone Companion",
                               "FileVersion": "0.6.0", "ProductVersion": "0.6.0"},
              "strings %r" % tables[0][1])


def check_manifest(resources):
    name, manifest = only(resources, RT_MANIFEST, "manifest")
    if manifest is None:
        return
    check(name == 1, "manifest: id %r, expected 1 (for the process)" % (name,))
    root = ElementTree.fromstring(manifest)
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    children = [child.tag for child in root]
    check(children == [ns + "dependency"], "manifest: holds %s, expected only one dependency" % children)
    identities = root.findall("%sdependency/%sdependentAssembly/%sassemblyIdentity" % (ns, ns, ns))
    check(len(identities) == 1 and identities[0].attrib == {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"},
        "manifest: dependency %s" % [i.attrib for i in identities])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable = Executable(open(sys.argv[1], "rb").read())
    icon_file = sys.argv[2]
    check(executable.subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI, "subsystem %d, expected 2 (windows)" % executable.subsystem)
    check(executable.stack_reserve == 1 << 20, "stack reserve %d, expected 1 MiB" % executable.stack_reserve)
    resources = executable.resources()
    check_icons(resources, icon_file)
    check_version(resources)
    check_manifest(resources)
    check(set(resources) <= {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST},
          "other resources: %s" % sorted(set(resources) - {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST}, key=str))
    for failure in failures:
        print("FAIL:", failure)
    print("checked %s: %s" % (sys.argv[1], "%d failures" % len(failures) if failures else "all good"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
