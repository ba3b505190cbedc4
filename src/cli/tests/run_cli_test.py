"""calvane-cli run against a private sound server of its own, as a user runs it."""

import os
import subprocess
import time

import pytest

CLI = os.environ["CALVANE_CLI"]
SANDBOX = os.environ["CALVANE_AUDIO_SANDBOX_SCRIPT"]


@pytest.fixture
def server(tmp_path):
    env = {**os.environ, "CALVANE_AUDIO_SANDBOX": str(tmp_path / "sandbox")}
    subprocess.run([SANDBOX, "start"], env=env, check=True, timeout=60)
    out = subprocess.run([SANDBOX, "env"], env=env, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        env[key] = value.strip("'\"")
    yield env
    subprocess.run([SANDBOX, "stop"], env=env, timeout=60)


def recording_clients(env):
    out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env, capture_output=True, text=True,
                         timeout=20).stdout
    return [line for line in out.splitlines() if "protocol-native" in line]


def test_an_engine_fault_ends_the_program_while_standard_error_is_a_full_pipe(server):
    # A pipe that nobody reads, filled to the brim.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    p = subprocess.Popen([CLI, "run"], env=server, stderr=write_end, stdout=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # Recording means the engine runs; then the server goes away under it.
        for _ in range(600):
            if recording_clients(server) or p.poll() is not None:
                break
            time.sleep(0.05)
        assert p.poll() is None and recording_clients(server), "the engine did not start"
        subprocess.run([SANDBOX, "stop"], env=server, check=True, timeout=60)
        # Before, the program waited for a reader of standard error (41 s in a
        # probe, for ever here); the limit only keeps a failure from hanging.
        assert p.wait(timeout=60) == 1
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(read_end)
