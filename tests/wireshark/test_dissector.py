#!/usr/bin/env python3
"""Runs tshark with the card link dissector over frames built from the protocol's
rules and checks that every field it names matches what the frame carried."""
import os
import pwd
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cardlink_frames  # noqa: E402

FIELDS = {
    "kind": "cardlink.frame_kind",
    "code": "cardlink.code",
    "port": "cardlink.port",
    "baud": "cardlink.baud",
    "stop": "cardlink.stop_bits",
    "bytes": "cardlink.bytes",
    "hcs": "cardlink.header_checksum.status",
    "dcs": "cardlink.data_checksum.status",
    "ports": "cardlink.port_count",
    "tag1": "cardlink.tag1",
}


def tshark(script, capture, home):
    cmd = ["tshark", "-X", "lua_script:" + script, "-r", capture, "-T", "fields", "-E", "separator=;"]
    for name in FIELDS.values():
        cmd += ["-e", name]
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if os.geteuid() == 0:
        # tshark refuses Lua scripts as root.
        nobody = pwd.getpwnam("nobody")
        cmd = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"] + cmd
    return subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout


def main():
    script = os.path.join(sys.argv[1], "cardlink.lua")
    frames, expect = cardlink_frames.build()
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        capture = os.path.join(work, "cardlink.pcap")
        cardlink_frames.write_pcap(capture, frames)
        os.chmod(capture, 0o644)
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        lines = tshark(script, capture, home).splitlines()
    passed = failed = 0
    if len(lines) != len(expect):
        print(f"tshark printed {len(lines)} frames, expected {len(expect)}")
        failed += 1
    for number, (line, want) in enumerate(zip(lines, expect), 1):
        got = dict(zip(FIELDS, line.split(";")))
        for key, value in want.items():
            # A field present several times (CardStatus ports) is a comma list.
            if key == "port" and want.get("code") == "0":
                ok = value in got[key].split(",")
            else:
                ok = got[key] == value
            if ok:
                passed += 1
            else:
                failed += 1
                print(f"frame {number}: {FIELDS[key]} is {got[key]!r}, expected {value!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
