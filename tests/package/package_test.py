"""The Debian package as a user installs it: built by scripts/package (which
fails on lintian errors), holding both programs, the menu entry and the icons
with its runtime dependencies declared, and its calvane-cli working from an
unpacked root against a sound server."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "app"))
import audio  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_the_package_installs_programs_that_run():
    with tempfile.TemporaryDirectory(prefix="calvane-package-") as work:
        built = subprocess.run([os.path.join(REPO, "scripts", "package"), "--output", work],
                               capture_output=True, text=True, timeout=1200)
        assert built.returncode == 0, built.stderr[-3000:]
        deb = built.stdout.strip().splitlines()[-1]
        assert " E: " not in built.stderr and not any(l.startswith("E: ") for l in built.stderr.splitlines())

        fields = subprocess.run(["dpkg-deb", "--field", deb, "Package", "Depends", "Recommends", "Section"],
                                capture_output=True, text=True, check=True).stdout
        for needed in ("libpulse0", "libwebkit2gtk-4.1-0", "pipewire-pulse | pulseaudio"):
            assert needed in fields, f"{needed} not declared:\n{fields}"
        files = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True, check=True).stdout
        for path in ("./usr/bin/calvane", "./usr/bin/calvane-cli",
                     "./usr/share/applications/com.tovrin.Calvane.desktop",
                     "./usr/share/icons/hicolor/256x256/apps/com.tovrin.Calvane.png",
                     "./usr/share/icons/hicolor/scalable/apps/com.tovrin.Calvane.svg",
                     "./usr/share/doc/calvane/copyright"):
            assert f" {path}\n" in files, f"{path} missing from the package"

        root = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        entry = open(os.path.join(root, "usr/share/applications/com.tovrin.Calvane.desktop")).read()
        assert "Exec=calvane\n" in entry and "Icon=com.tovrin.Calvane\n" in entry

        cli = os.path.join(root, "usr", "bin", "calvane-cli")
        with audio.AudioSandbox(REPO, os.path.join(work, "pulse")) as sandbox:
            listed = subprocess.run([cli, "devices"], env=sandbox.env(), capture_output=True, text=True,
                                    timeout=60, check=True)
            names = {(d["kind"], d["name"]) for d in json.loads(listed.stdout)}
            assert ("input", "Microphone (Test Input)") in names and ("output", audio.CABLE_NAME) in names, names
            made = subprocess.run([cli, "virtual-microphone"], env=sandbox.env(), capture_output=True, text=True,
                                  timeout=60, check=True)
            assert json.loads(made.stdout) == {"output": "Calvane Cable Input",
                                               "input": "Calvane Virtual Microphone", "created": True}
