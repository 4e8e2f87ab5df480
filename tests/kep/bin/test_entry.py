import os
import signal
import socket
import stat
import subprocess

import pytest

from conftest import binary, free_port


def run_hub(args, env=None, timeout=10):
    full_env = dict(os.environ, NVHUB_ADVERTISE="0")
    full_env.update(env or {})
    return subprocess.run([binary("nvhub"), *args], capture_output=True, text=True, timeout=timeout, env=full_env)


def test_version_prints_the_hub_version():
    for flag in ("--version", "-v"):
        out = subprocess.run([binary("nvhub"), flag], capture_output=True, text=True, timeout=10)
        assert out.returncode == 0
        assert out.stdout == "nvhub 0.12.6\n"


def test_version_anywhere_wins_and_nothing_else_runs(tmp_path):
    state = tmp_path / "state"
    out = run_hub(["reset", "--port", "abc", "-v"], env={"NVHUB_STATE_DIR": str(state)})
    assert (out.returncode, out.stdout, out.stderr) == (0, "nvhub 0.12.6\n", "")
    assert not state.exists()


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["--port", "9000", "--help"]])
def test_help_prints_the_usage_and_starts_nothing(tmp_path, args):
    state = tmp_path / "state"
    port = free_port()
    # Should the service start after all, it stays on loopback and quiet, and the time limit ends the test.
    out = run_hub(args, env={"NVHUB_STATE_DIR": str(state), "NVHUB_PORT": str(port), "NVHUB_ADDRESS": "127.0.0.1"})
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.startswith("Usage:\n  nvhub backup ") and out.stdout.endswith("/var/lib/nvhub on Linux.\n")
    assert not state.exists()
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0, "something listens on the hub's port"


# (reset, which asks the process list, is tried in the backup tests, in a process-id namespace of their own.)
@pytest.mark.parametrize("word,code,first", [("backup", 2, "NV-KEP-019: there is no hub in "), ("restore", 64, "Usage:")])
def test_an_offline_command_never_starts_the_service(tmp_path, word, code, first):
    state = tmp_path / "state"
    out = run_hub([word, "--yes"], env={"NVHUB_STATE_DIR": str(state)})
    assert (out.returncode, out.stdout) == (code, "")
    assert out.stderr.startswith(first)
    assert not state.exists()


@pytest.mark.parametrize("args", [["--port", "abc"], ["--port", "9000x"], ["status", "--port", "", "--port", "1"]])
def test_a_port_that_is_not_a_number_exits_64(tmp_path, args):
    state = tmp_path / "state"
    out = run_hub(args, env={"NVHUB_STATE_DIR": str(state)})
    assert out.returncode == 64
    assert out.stderr == "--port needs a number\n"
    assert not state.exists()


def test_a_state_directory_that_cannot_be_made_fails_the_start(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    out = run_hub([], env={"NVHUB_STATE_DIR": str(blocker / "state")})
    assert out.returncode == 1
    assert out.stderr.startswith("startup failed: ")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_start_makes_an_owner_only_state_directory_and_a_signal_stops_cleanly(start_program, hub_env, sig):
    state = hub_env["NVHUB_STATE_DIR"]
    hub = start_program([binary("nvhub")], env=hub_env)
    hub.wait_for(r"nvhub 0\.12\.6 listening on https://127\.0\.0\.1:%s " % hub_env["NVHUB_PORT"])
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(state, "nvhub.db")).st_mode) == 0o600
    assert hub.stop(sig) == 0
    assert hub.lines[-1] == "nvhub stopped"


def test_the_first_port_word_counts_and_an_existing_state_directory_is_made_owner_only(start_program, hub_env):
    state = hub_env["NVHUB_STATE_DIR"]
    os.makedirs(state, mode=0o755)
    os.chmod(state, 0o755)
    port = free_port()
    hub = start_program([binary("nvhub"), "--port", str(port), "--port", "abc"], env=hub_env)
    hub.wait_for(r"listening on https://127\.0\.0\.1:%d " % port)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    assert hub.stop() == 0


def test_port_as_the_last_word_leaves_the_environment_port(start_program, hub_env):
    hub = start_program([binary("nvhub"), "--port"], env=dict(hub_env, NVHUB_TLS="0"))
    hub.wait_for(r"listening on http://127\.0\.0\.1:%s " % hub_env["NVHUB_PORT"])
    assert hub.stop() == 0
