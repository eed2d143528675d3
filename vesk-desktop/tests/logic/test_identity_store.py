"""The identity key against a real Secret Service (gnome-keyring on a private
session bus) and without one."""

import contextlib
import hashlib
import os
import re
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

PROBE = os.environ.get("VESK_IDENTITY_PROBE", "")
ATTRS = ["service", "app.vesk.desktop", "account", "x25519"]
FALLBACK = re.compile(
    r"^Vesk: trousseau indisponible \((.+)\), clé éphémère pour cette session\n$", re.S
)
FINGERPRINT = re.compile(r"^[0-9a-f]{16}\n$")

# A session bus that offers no service at all, not even by activation.
BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def private_env(tmp_path):
    """HOME and the runtime folder in tmp_path: gnome-keyring keeps its
    keyrings there, never in the user's own."""
    home = tmp_path / "home"
    run = tmp_path / "run"
    home.mkdir()
    run.mkdir(mode=0o700)
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("DBUS_", "XDG_", "DISPLAY", "WAYLAND_"))
    }
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(run), LC_ALL="C.UTF-8")
    return env


def probe(env):
    done = subprocess.run([PROBE], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = done.stdout.decode()
    assert FINGERPRINT.match(out), out
    return out.strip(), done.stderr.decode()


def fingerprint_of_secret(secret):
    public = (
        X25519PrivateKey.from_private_bytes(secret)
        .public_key()
        .public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    )
    return hashlib.sha256(public).hexdigest()[:16]


@contextlib.contextmanager
def keyring_session(env):
    """A session bus with gnome-keyring's Secret Service, its login keyring
    unlocked with a test password; yields the environment that reaches it.
    No display: an unlock prompt for any other keyring is dismissed."""
    script = (
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; "
        'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'
    )
    session = subprocess.Popen(
        ["dbus-run-session", "--", "sh", "-c", script],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    address = session.stdout.readline().decode().strip()
    try:
        assert address, "the session bus did not start"
        yield dict(env, DBUS_SESSION_BUS_ADDRESS=address)
    finally:
        # Closing stdin ends the session: dbus-run-session then stops the bus,
        # and gnome-keyring leaves with it.
        session.stdin.close()
        session.wait(timeout=30)


@pytest.fixture
def keyring(tmp_path):
    assert PROBE, "VESK_IDENTITY_PROBE is not set"
    with keyring_session(private_env(tmp_path)) as env:
        yield env


def stored_items(env):
    done = subprocess.run(
        ["secret-tool", "search", "--all", *ATTRS], env=env, capture_output=True, timeout=30
    )
    return (done.stdout + done.stderr).decode(errors="replace").count("attribute.account = x25519")


def stored_secret(env):
    done = subprocess.run(
        ["secret-tool", "lookup", *ATTRS], env=env, capture_output=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_first_run_stores_the_key_and_later_runs_reuse_it(keyring):
    first, err = probe(keyring)
    assert err == ""
    secret = stored_secret(keyring)
    assert len(secret) == 32
    assert fingerprint_of_secret(secret) == first
    second, err = probe(keyring)
    assert err == ""
    assert second == first
    assert stored_items(keyring) == 1


def test_a_stored_secret_of_the_wrong_length_is_refused_and_left_alone(keyring):
    subprocess.run(
        ["secret-tool", "store", "--label=old", *ATTRS],
        env=keyring,
        input=b"0123456789abcdef",
        check=True,
        timeout=30,
    )
    first, err1 = probe(keyring)
    second, err2 = probe(keyring)
    expected = "Vesk: trousseau indisponible (clé privée stockée invalide), clé éphémère pour cette session\n"
    assert err1 == expected and err2 == expected
    assert first != second  # a fresh ephemeral key each run
    assert stored_secret(keyring) == b"0123456789abcdef"
    assert stored_items(keyring) == 1


def key_file(env):
    return os.path.join(env["HOME"], ".local", "share", "vesk", "x25519.key")


@pytest.mark.parametrize("setting", ["no session bus", "bus without Secret Service"])
def test_without_a_secret_service_the_key_lives_in_a_private_file(tmp_path, setting):
    assert PROBE, "VESK_IDENTITY_PROBE is not set"
    env = private_env(tmp_path)
    if setting == "no session bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-such-bus"
        runs = [probe(env) for _ in range(2)]
    else:
        config = tmp_path / "bus.conf"
        config.write_text(BARE_BUS_CONFIG)
        # Two runs inside one bus session; the probe's lines come out in order.
        # The first waits (briefly here) for a key ring that never comes.
        done = subprocess.run(
            ["dbus-run-session", f"--config-file={config}", "--", "sh", "-c",
             f'"{PROBE}" --wait-ms 300 2>"{tmp_path}/e1" >"{tmp_path}/o1"'
             f' && "{PROBE}" --wait-ms 300 2>"{tmp_path}/e2" >"{tmp_path}/o2"'],
            env=env,
            capture_output=True,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        runs = []
        for i in (1, 2):
            out = (tmp_path / f"o{i}").read_text()
            assert FINGERPRINT.match(out), out
            runs.append((out.strip(), (tmp_path / f"e{i}").read_text()))
    assert [err for _, err in runs] == ["", ""]
    assert runs[0][0] == runs[1][0]
    path = key_file(env)
    st = os.lstat(path)
    assert (oct(st.st_mode & 0o7777), st.st_size) == ("0o600", 32)
    with open(path, "rb") as f:
        assert fingerprint_of_secret(f.read()) == runs[0][0]


def test_a_key_ring_that_appears_later_with_no_key_leaves_the_files_key(tmp_path):
    """A session without a key ring made the file; a later one has a key
    ring that holds no key: the file's key stays, and nothing is copied."""
    assert PROBE, "VESK_IDENTITY_PROBE is not set"
    env = private_env(tmp_path)
    env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-such-bus"
    first, err = probe(env)
    assert err == ""
    with open(key_file(env), "rb") as f:
        before = f.read()
    with keyring_session(env) as bus:
        for _ in range(2):
            assert probe(bus) == (first, "")
        assert stored_items(bus) == 0
    with open(key_file(env), "rb") as f:
        assert f.read() == before


def test_a_key_in_a_keyring_that_stays_locked_is_never_replaced(tmp_path):
    """The key sits in a keyring other than the default one, and that keyring
    is locked; its unlock prompt is dismissed (no prompter can show here).
    libsecret's plain lookup then answers nothing and no error, exactly as if
    there were no key; storing a new one would succeed in the unlocked
    default keyring and every paired phone would be lost."""
    assert PROBE, "VESK_IDENTITY_PROBE is not set"
    env = private_env(tmp_path)
    with keyring_session(env) as bus:
        first, err = probe(bus)
        assert err == ""
    keyrings = tmp_path / "home" / ".local" / "share" / "keyrings"
    # A keyring file is loaded locked; only "login" is unlocked at start.
    (keyrings / "login.keyring").rename(keyrings / "other.keyring")
    with keyring_session(env) as bus:
        plain = subprocess.run(
            ["secret-tool", "lookup", *ATTRS], env=bus, capture_output=True, timeout=30
        )
        assert (plain.returncode, plain.stdout, plain.stderr) == (1, b"", b""), plain
        runs = [probe(bus) for _ in range(2)]
        for fingerprint, err in runs:
            assert err == (
                "Vesk: trousseau indisponible (clé privée stockée verrouillée), "
                "clé éphémère pour cette session\n"
            )
            assert fingerprint != first
        assert runs[0][0] != runs[1][0]
        # The locked item, and no new one. (A locked keyring shows its items'
        # attributes hashed, so they are counted by their paths.)
        listed = subprocess.run(
            ["secret-tool", "search", "--all", *ATTRS], env=bus, capture_output=True, timeout=30
        )
        paths = [l for l in listed.stdout.decode().splitlines() if l.startswith("[/")]
        assert len(paths) == 1, listed
    (keyrings / "other.keyring").replace(keyrings / "login.keyring")
    with keyring_session(env) as bus:
        assert probe(bus) == (first, "")


# Mounts a FAT image on a home folder in a mount namespace of its own and
# starts the probe twice there, with no session bus, as a start of Vesk on
# such a home would. The kernel's vfat (which renames without replacing but
# refuses links) when this kernel has it, else the FUSE driver (which refuses
# both). Prints which one, then the files of the data folder.
FAT_HOME = r"""
set -eu
image=$1 home=$2 probe=$3 out=$4
if grep -qw vfat /proc/filesystems && mount -t vfat -o loop,umask=077 "$image" "$home" 2>/dev/null; then
  echo kernel >"$out/driver"
  trap 'umount "$home"' EXIT
else
  fusefat -f -o rw+ "$image" "$home" >/dev/null 2>&1 &
  fuse=$!
  trap 'fusermount -u "$home" 2>/dev/null || kill "$fuse"; wait "$fuse" || true' EXIT
  while ! mountpoint -q "$home"; do
    kill -0 "$fuse" 2>/dev/null || { echo "fusefat ended" >&2; exit 1; }
    sleep 0.05
  done
  echo fuse >"$out/driver"
fi
for i in 1 2; do
  HOME="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=$out/no-such-bus" "$probe" >"$out/o$i" 2>"$out/e$i"
done
ls -A "$home/.local/share/vesk" >"$out/files"
cp "$home/.local/share/vesk/x25519.key" "$out/key" 2>/dev/null || true
"""


def test_on_a_fat_home_the_key_file_keeps_the_key(tmp_path):
    """FAT and exFAT homes refuse hard links; a FUSE driver refuses a rename
    that must not replace too. The key is still made once and kept."""
    assert PROBE, "VESK_IDENTITY_PROBE is not set"
    image = tmp_path / "fat.img"
    home = tmp_path / "fat-home"
    home.mkdir()
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mkfs.vfat", str(image)], check=True, capture_output=True, timeout=60)
    env = private_env(tmp_path)
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", FAT_HOME, "fat",
         str(image), str(home), PROBE, str(tmp_path)],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    print("FAT driver:", (tmp_path / "driver").read_text().strip())
    runs = [((tmp_path / f"o{i}").read_text(), (tmp_path / f"e{i}").read_text()) for i in (1, 2)]
    assert [err for _, err in runs] == ["", ""]
    assert FINGERPRINT.match(runs[0][0]) and runs[0][0] == runs[1][0]
    assert (tmp_path / "files").read_text().split() == ["x25519.key"]
    key = (tmp_path / "key").read_bytes()
    assert len(key) == 32
    assert fingerprint_of_secret(key) == runs[0][0].strip()
