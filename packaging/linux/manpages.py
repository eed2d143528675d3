#!/usr/bin/python3
"""The manual pages of vesk, vesk-serve and vesk-phone, from one description.

Usage: manpages.py OUTDIR VERSION

Writes NAME.1 and NAME.1.gz (gzip without a name or time stamp, so that the
package is reproducible) for each program. The facts that several pages state
(port, data folder, key store) are written once below.
"""

import gzip
import pathlib
import sys

PORT = 47823
DATA_FOLDER = "$XDG_DATA_HOME/vesk"
DATA_FOLDER_DEFAULT = "~/.local/share/vesk"
KEY_SERVICE = "app.vesk.desktop"
KEY_ACCOUNT = "x25519"
SERVICE_TYPE = "_vesk._tcp"
DATE = "2026-12-14"

PORT_TEXT = (
    f"The server listens for WebSocket connections on TCP port {PORT} on every IPv4 "
    "interface; when that port is taken it listens on any free port instead and says so "
    f"in the pairing link. It advertises itself by multicast DNS as {SERVICE_TYPE}. "
    f"The package installs a firewalld service and a ufw application profile, both named "
    f"vesk, that open TCP port {PORT}; neither is enabled by installing the package."
)

FIREWALL_TEXT = (
    "To let phones on the local network reach the computer, enable one of them: "
    "\\fBfirewall-cmd --permanent --add-service=vesk\\fR then "
    "\\fBfirewall-cmd --reload\\fR, or \\fBufw allow Vesk\\fR."
)

PAGES = [
    {
        "name": "vesk",
        "summary": "share clipboard text with Android phones on the local network",
        "synopsis": [("vesk", "[--appairage] [--telephones]")],
        "description": [
            "Vesk is a desktop companion without a main window. It lives in the notification "
            "area and keeps the clipboard in step with the paired Android phones: text copied "
            "on the computer is sent to every connected paired phone, and text a phone sends is "
            "put on the clipboard. Only text travels, up to 1\\~MiB per item, end-to-end "
            "encrypted (X25519, HKDF-SHA256, ChaCha20-Poly1305). Text that a password manager "
            "marks as sensitive never leaves the computer.",
            "The menu of the notification-area icon shows the status, opens the pairing window "
            "and the paired-phones window, chooses the appearance, and quits the program. "
            "Closing the windows does not end the program.",
            "Vesk needs an X11 session, or XWayland on a Wayland session, and a notification "
            "area (a StatusNotifierItem host or an XEmbed tray). The package starts it with the "
            "graphical session through an XDG autostart entry.",
        ],
        "options": [
            ("--appairage", "Open the pairing window as soon as the server listens."),
            ("--telephones", "Open the paired-phones window as soon as the server listens."),
        ],
        "options_note": "Arguments are compared whole and case-sensitively; any other argument "
        "is ignored.",
        "sections": [
            ("NETWORK", [PORT_TEXT, FIREWALL_TEXT]),
            (
                "FILES",
                [
                    (
                        f"{DATA_FOLDER}/devices.json",
                        "The paired phones. The data folder is "
                        f"{DATA_FOLDER_DEFAULT} when XDG_DATA_HOME is unset or not an "
                        "absolute path; it is created on the first write.",
                    ),
                    (
                        f"{DATA_FOLDER}/appearance",
                        "The chosen appearance: system, light or dark.",
                    ),
                    (
                        f"{DATA_FOLDER}/x25519.key",
                        "The long-term secret key, on a desktop that runs no key ring (see "
                        "KEY STORAGE): the 32 raw bytes, mode 0600, written once and never "
                        "rewritten. Deleting it makes every paired phone pair again.",
                    ),
                    (
                        "/etc/xdg/autostart/app.vesk.desktop.desktop",
                        "Starts Vesk with the graphical session. To turn this off for one "
                        "user, put a copy with the line Hidden=true in "
                        "~/.config/autostart/app.vesk.desktop.desktop (the session settings "
                        "of every desktop do this).",
                    ),
                ],
            ),
            (
                "KEY STORAGE",
                [
                    "The long-term X25519 secret key is kept in the Secret Service (the "
                    "desktop's key ring): one item with the attributes "
                    f"service={KEY_SERVICE} and account={KEY_ACCOUNT}, holding the 32 raw "
                    "bytes. It is created on the first run. The key never changes: a key "
                    "found in one place is never replaced by a new one in another.",
                    "On a desktop with no Secret Service (none running and none the session "
                    "bus can start, as on many sway and i3 setups), the first start waits up "
                    "to 10 seconds for one to come, then keeps the key in the private file "
                    f"{DATA_FOLDER}/x25519.key instead, as the desktop's other daemons keep "
                    "theirs; later starts read it at once. A key ring that appears later and "
                    "holds no key leaves that file's key as the identity: nothing is copied "
                    "into it, so sessions with and without the key ring keep one key. A key "
                    "ring that holds the key always wins.",
                    "While the key ring is slow to come or asks something first (a password "
                    "for a new keyring), the icon is already there and its status reads "
                    "\"En attente du trousseau\"; the server starts as soon as the key is "
                    "read.",
                    "When no key can be had (a stored key of the wrong length, or one the key "
                    "ring keeps locked with no key file beside it), Vesk prints one line on "
                    "standard error and runs with a key for this session only; phones paired "
                    "then are not recognised after a restart.",
                    "Removing or purging the package leaves the data folder and the key in "
                    "place; they belong to the user.",
                ],
            ),
            (
                "ENVIRONMENT",
                [
                    ("DISPLAY", "The X11 display. Without it and without QT_QPA_PLATFORM, "
                     "vesk exits with status 1."),
                    ("XDG_DATA_HOME", "Where the data folder lies (see FILES)."),
                    ("QT_QPA_PLATFORM", "The Qt platform; xcb when unset."),
                    ("QT_LOGGING_RULES", "Qt's own messages (about the session, its plugins, "
                     "the display) stay off standard error unless this or another of Qt's "
                     "logging variables (QT_LOGGING_CONF, QT_MESSAGE_PATTERN, QT_DEBUG_PLUGINS) "
                     "is set, or a qtlogging.ini is found; a fatal one always shows."),
                ],
            ),
            (
                "EXIT STATUS",
                [
                    ("0", "The user chose Quitter Vesk in the menu."),
                    ("1", "The graphical toolkit could not start, or no display was found."),
                ],
            ),
        ],
        "see_also": ["vesk-serve(1)", "vesk-phone(1)", "secret-tool(1)", "firewall-cmd(1)",
                     "ufw(8)"],
    },
    {
        "name": "vesk-serve",
        "summary": "run the Vesk LAN server without the desktop program",
        "synopsis": [
            ("vesk-serve", "--data-dir DIR [--port N] [--no-advertise] [--key-file PATH] "
             "[--name NAME] [--hosts A,B]"),
        ],
        "description": [
            "vesk-serve is a headless host that runs exactly the server the desktop program "
            "runs, driven by JSON lines: one command per line on standard input, one event per "
            "line on standard output. It serves phone-app developers, demonstrations and tests.",
            "Commands: {\"cmd\":\"begin_pairing\"} prints a pairing link with a new one-time "
            "token; {\"cmd\":\"end_pairing\"} drops it; {\"cmd\":\"broadcast\",\"text\":X} sends X "
            "to every connected phone; {\"cmd\":\"forget\",\"fingerprint\":F} removes a phone and "
            "closes its connections; {\"cmd\":\"devices\"} prints the paired phones. End of "
            "input stops the server.",
            "Events: listening, failed, paired, clip, connected, pairing, devices and error, "
            "each a compact JSON object with an \"event\" key.",
        ],
        "options": [
            ("--data-dir DIR", "Required. Holds devices.json, created when missing."),
            ("--port N", f"The TCP port, {PORT} by default; 0 for any free port. A taken port "
             "falls back once to any free port."),
            ("--no-advertise", f"Do not publish {SERVICE_TYPE} by multicast DNS."),
            ("--key-file PATH", "The desktop's raw 32-byte secret key, created with mode 0600 "
             "when missing. Without it the key lives for this run only."),
            ("--name NAME", "The desktop's name; the host name by default."),
            ("--hosts A,B", "The addresses put in pairing links; the machine's non-loopback "
             "IPv4 addresses by default."),
            ("--help", "Print the usage and exit."),
        ],
        "sections": [
            ("NETWORK", [PORT_TEXT, FIREWALL_TEXT]),
            ("FILES", [("DIR/devices.json", "The paired phones.")]),
            (
                "EXIT STATUS",
                [
                    ("0", "End of standard input; the server stopped."),
                    ("1", "The server could not start (after the failed event)."),
                    ("2", "Wrong command-line options, or an unreadable or invalid key file."),
                ],
            ),
        ],
        "see_also": ["vesk(1)", "vesk-phone(1)"],
    },
    {
        "name": "vesk-phone",
        "summary": "reference phone client for the Vesk protocol",
        "synopsis": [
            ("vesk-phone", "pair LINK [--name NAME] [--state FILE]"),
            ("vesk-phone", "listen [--json] [--state FILE]"),
            ("vesk-phone", "send TEXT [--sensitive] [--state FILE]"),
            ("vesk-phone", "ping [--state FILE]"),
            ("vesk-phone", "bench handshakes|receive|hold --state FILE [--count N] "
             "[--concurrency C]"),
        ],
        "description": [
            "vesk-phone speaks the phone side of the Vesk protocol, for phone-app developers, "
            "demonstrations and the server benchmarks. Every command checks that the key in "
            "the desktop's welcome equals the key from the link or the saved state, and "
            "refuses the desktop otherwise.",
        ],
        "commands": [
            ("pair LINK", "Make the phone's key pair, try the link's hosts in order, pair with "
             "the one-time token and save the state."),
            ("listen", "Connect as the paired phone and print the text of each clip received; "
             "reconnect every second when the connection drops."),
            ("send TEXT", "Send one clip and close cleanly."),
            ("ping", "Print the round-trip time of an encrypted ping."),
            ("bench", "The load generator of the server benchmarks."),
        ],
        "options": [
            ("--name NAME", "The phone's name, shown by the desktop."),
            ("--state FILE", "The phone's state: its secret key, the desktop's key, name, "
             "hosts and port."),
            ("--json", "Print each clip as a JSON object."),
            ("--sensitive", "Mark the clip as sensitive."),
        ],
        "sections": [
            ("NETWORK", [f"The client connects to the hosts and port given by the pairing link "
                         f"(by default TCP port {PORT})."]),
            (
                "FILES",
                [("$XDG_CONFIG_HOME/vesk-phone/state.json",
                  "The default state file (~/.config/vesk-phone/state.json when "
                  "XDG_CONFIG_HOME is unset), written with mode 0600.")],
            ),
            (
                "EXIT STATUS",
                [
                    ("0", "Success."),
                    ("1", "The desktop refused the phone (close code 4403, 4426 or 4400), "
                     "showed another key, or could not be reached."),
                    ("2", "Wrong command line or pairing link."),
                ],
            ),
        ],
        "see_also": ["vesk(1)", "vesk-serve(1)"],
    },
]


def esc(text):
    """Escapes text for roff: backslashes stay for the font escapes written on
    purpose above, hyphens in option names become minus signs, and a line may
    not start with a control character."""
    text = text.replace("--", "\\-\\-")
    return text


def line(text):
    out = esc(text)
    if out.startswith((".", "'")):
        out = "\\&" + out
    return out


def render(page, version):
    name = page["name"]
    r = [
        f'.TH {name.upper()} 1 "{DATE}" "Vesk {version}" "User Commands"',
        ".nh",
        ".ad l",
        ".SH NAME",
        f"{esc(name)} \\- {esc(page['summary'])}",
        ".SH SYNOPSIS",
    ]
    for i, (prog, args) in enumerate(page["synopsis"]):
        if i:
            r.append(".br")
        r.append(f".B {esc(prog)}")
        r.append(line(args))
    r.append(".SH DESCRIPTION")
    for i, para in enumerate(page["description"]):
        if i:
            r.append(".PP")
        r.append(line(para))
    if "commands" in page:
        r.append(".SH COMMANDS")
        for term, text in page["commands"]:
            r += [".TP", f".B {esc(term)}", line(text)]
    r.append(".SH OPTIONS")
    for term, text in page["options"]:
        r += [".TP", f".B {esc(term)}", line(text)]
    if "options_note" in page:
        r += [".PP", line(page["options_note"])]
    for title, items in page["sections"]:
        r.append(f".SH {title}")
        first = True
        for item in items:
            if isinstance(item, tuple):
                r += [".TP", f".I {esc(item[0])}", line(item[1])]
            else:
                if not first:
                    r.append(".PP")
                r.append(line(item))
            first = False
    r.append(".SH SEE ALSO")
    refs = []
    for ref in page["see_also"]:
        prog, section = ref.rstrip(")").split("(")
        refs.append(f"\\fB{esc(prog)}\\fR({section})")
    r.append(",\n".join(refs))
    return "\n".join(r) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: manpages.py OUTDIR VERSION")
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for page in PAGES:
        text = render(page, sys.argv[2]).encode("utf-8")
        plain = out / f"{page['name']}.1"
        plain.write_bytes(text)
        with open(out / f"{page['name']}.1.gz", "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw,
                               mtime=0) as gz:
                gz.write(text)


if __name__ == "__main__":
    main()
