#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tshark with the card link dissector over frames built from the protocol's
rules and checks that every field it names matches what the frame carried."""
import os
import pwd
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cardlink_frames  # noqa: E402
import qornet_frames  # noqa: E402

CARDLINK_FIELDS = {
    "kind": "cardlink.frame_kind",
    "code": "cardlink.code",
    "port": "cardlink.port",
    "baud": "cardlink.baud",
    "stop": "cardlink.stop",
    "bytes": "cardlink.bytes",
    "hcs": "cardlink.header_checksum.status",
    "dcs": "cardlink.data_checksum.status",
    "ports": "cardlink.ports",
    "tag": "cardlink.tag",
}

QORNET_FIELDS = {
    "op": "qornet.op_name",
    "reply": "qornet.reply",
    "status": "qornet.status",
    "seq": "qornet.seq",
    "id": "qornet.id",
    "uarts": "qornet.uarts",
    "address": "qornet.address",
    "index": "qornet.index",
    "value": "qornet.value",
    "uart": "qornet.uart",
    "max": "qornet.max",
    "n": "qornet.n",
    "bytes": "qornet.bytes",
}


def tshark(scripts, capture, fields, home):
    cmd = ["tshark"]
    for script in scripts:
        cmd += ["-X", "lua_script:" + script]
    cmd += ["-r", capture, "-T", "fields", "-E", "separator=;"]
    for name in fields.values():
        cmd += ["-e", name]
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if os.geteuid() == 0:
        # tshark refuses Lua scripts as root.
        nobody = pwd.getpwnam("nobody")
        cmd = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"] + cmd
    return subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout


def check(name, lines, expect, fields):
    passed = failed = 0
    if len(lines) != len(expect):
        print(f"{name}: tshark printed {len(lines)} frames, expected {len(expect)}")
        failed += 1
    for number, (line, want) in enumerate(zip(lines, expect), 1):
        got = dict(zip(fields, line.split(";")))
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
                print(f"{name} frame {number}: {fields[key]} is {got[key]!r}, expected {value!r}")
    return passed, failed


def check_live(scripts, work, home, cardsim, bridge):
    """Records a real exchange between liblinnet and cardsim and checks that the
    dissector names it: every record known, every checksum good, the bytes
    that crossed found in the fields."""
    capture = os.path.join(work, "live.pcapng")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "..", "examples", "bridge_test.py"),
                    "--capture", capture, cardsim, bridge], check=True)
    os.chmod(capture, 0o644)
    fields = {"code": "cardlink.code", "hcs": "cardlink.header_checksum.status",
              "dcs": "cardlink.data_checksum.status", "bytes": "cardlink.bytes"}
    lines = tshark(scripts, capture, fields, home).splitlines()
    codes, failures = set(), []
    sent = received = b""
    for number, line in enumerate(lines, 1):
        got = dict(zip(fields, line.split(";")))
        if got["hcs"] != "1" or got["dcs"] not in ("1", ""):
            failures.append(f"live frame {number}: checksums {got['hcs']}/{got['dcs']}")
        codes.add(got["code"])
        data = bytes.fromhex(got["bytes"]) if got["bytes"] else b""
        if got["code"] == "3":
            sent += data
        elif got["code"] == "4":
            received += data
    for code, name in (("0", "CardStatus"), ("5", "StatusAck"), ("3", "PortSend"), ("4", "PortData")):
        if code not in codes:
            failures.append(f"no {name} named in the live capture (codes seen: {sorted(codes)})")
    if b"to the uart\n" not in sent:
        failures.append(f"PortSend bytes in the capture: {sent!r}")
    if bytes(range(256)) not in received:
        failures.append(f"PortData bytes in the capture: {len(received)} bytes, not the 256 sent")
    for f in failures:
        print(f)
    return (0, len(failures)) if failures else (1, 0)


def main():
    folder = sys.argv[1]
    scripts = [os.path.join(folder, "cardlink.lua"), os.path.join(folder, "qornet.lua")]
    passed = failed = 0
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        home = os.path.join(work, "home")
        os.mkdir(home)
        os.chmod(home, 0o777)
        for name, module, fields in (("cardlink", cardlink_frames, CARDLINK_FIELDS),
                                     ("qornet", qornet_frames, QORNET_FIELDS)):
            frames, expect = module.build()
            capture = os.path.join(work, name + ".pcap")
            cardlink_frames.write_pcap(capture, frames)
            os.chmod(capture, 0o644)
            lines = tshark(scripts, capture, fields, home).splitlines()
            p, f = check(name, lines, expect, fields)
            passed += p
            failed += f
        if len(sys.argv) > 3 and os.geteuid() == 0:
            p, f = check_live(scripts, work, home, sys.argv[2], sys.argv[3])
            passed += p
            failed += f
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
