"""The job queue with real processes, as a farm's bad day would treat it: one private RabbitMQ
node and one Redis server (with passwords) for the session, on free ports of 127.0.0.1; worker
processes of the command line (``korvex_computer worker``) on the stand-in installation, sent
signals by pid; ``korvex_computer solve --broker`` or ``solve_many`` sending them the models.
The workers and the client get the URLs through their environment, as users are told to."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

import pytest

import broker_servers
from test_cli import (assert_each_solved_from_its_own_model, environment,
                      installation_killing_workers, model, models_of_one_folder, on_a_terminal,
                      run_cli, wait_for)

pytest.importorskip("celery", reason="the job queue needs korvex_computer[cluster]")
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the farm's servers and signals are tried on Linux")


@pytest.fixture(scope="session")
def servers(tmp_path_factory):
    """The session's RabbitMQ node and Redis server."""
    missing = [name for name, present in (("rabbitmq-server", broker_servers.rabbitmq_available()),
                                          ("redis-server", shutil.which("redis-server")))
               if not present]
    if missing:
        (pytest.fail if os.environ.get("CI") else pytest.skip)("not installed: " +
                                                               ", ".join(missing))
    node = broker_servers.RabbitNode(tmp_path_factory.mktemp("rabbitmq"))
    try:
        store = broker_servers.RedisServer(tmp_path_factory.mktemp("redis"))
    except BaseException:
        node.stop()
        raise
    yield node, store
    node.stop()
    store.stop()


class Farm(object):
    def __init__(self, node, store):
        self.node, self.store = node, store
        self.worker_url, self.client_url = node.url(), node.url(broker_servers.CLIENT_USER)
        self.operator_url = node.url(broker_servers.OPERATOR_USER)
        self.results_url = store.url()

    def client_env(self, temp_dir, installation=None):
        return dict(environment(installation, temp_dir), KORVEX_BROKER=self.client_url,
                    KORVEX_RESULTS=self.results_url)

    def redis(self):
        import redis

        return redis.Redis.from_url(self.results_url)

    def messages(self, queue="korvex_computer"):
        """The models waiting in a queue, as the broker counts them."""
        from kombu import Connection

        with Connection(self.worker_url) as connection:
            channel = connection.channel()
            try:
                return channel.queue_declare(queue, passive=True)[1]
            finally:
                channel.close()


@pytest.fixture
def farm(servers):
    """The session's servers, with an empty queue, no dead letters and an empty results
    store."""
    from kombu import Connection

    from korvex_computer.batch.broker import (DEAD_LETTERS, celery_app, declare_dead_letters,
                                              task_queues)

    node, store = servers
    if node.process.poll() is not None:  # a test that killed it failed before restarting it
        node.start()
    if store.process.poll() is not None:
        store.start()
    farm = Farm(node, store)
    farm.redis().flushall()
    with Connection(farm.worker_url) as connection:
        task_queues()[0](connection.default_channel).declare()
        task_queues()[0](connection.default_channel).purge()
        declare_dead_letters(celery_app(farm.worker_url))
        connection.default_channel.queue_purge(DEAD_LETTERS)
    return farm


def children(pid):
    """The processes that `pid` started, as Linux lists them."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def process_group(pgid):
    """The processes of a process group, as Linux lists them."""
    members = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(name))
    return members


class Worker(object):
    def __init__(self, process, temp_dir, log):
        self.process, self.temp_dir, self.log = process, temp_dir, log

    def sandboxes(self):
        """What the worker processes have in their temporary folders (each its own)."""
        found = []
        for folder in os.listdir(str(self.temp_dir)):
            try:
                found += os.listdir(os.path.join(str(self.temp_dir), folder))
            except OSError:  # removed meanwhile
                pass
        return found

    def child(self):
        wait_for(lambda: children(self.process.pid))
        return children(self.process.pid)[0]

    def said(self):
        return self.log.read_text() if self.log.exists() else ""


@pytest.fixture
def start_worker(tmp_path, farm):
    """Starts `korvex_computer worker` (the keeper and its processes) in a process group of
    its own, as from a terminal; stops them after the test."""
    started = []

    def start(installation, name, *arguments, **env):
        temp_dir = tmp_path / ("temp-" + name)
        temp_dir.mkdir(exist_ok=True)  # a keeper started again has the same
        log = tmp_path / (name + ".log")
        with open(str(log), "a") as stream:
            process = subprocess.Popen(
                [sys.executable, "-m", "korvex_computer", "worker", *arguments],
                env=dict(environment(installation, temp_dir), **dict(
                    dict(KORVEX_BROKER=farm.worker_url, KORVEX_RESULTS=farm.results_url), **env)),
                stdout=stream, stderr=stream, start_new_session=True)
        if "--logfile" in arguments:  # what it says goes there
            log = tmp_path / arguments[arguments.index("--logfile") + 1]
        worker = Worker(process, temp_dir, log)
        started.append(worker)
        wait_for(lambda: "ready" in worker.said() or process.poll() is not None)
        return worker

    yield start
    leftovers = []
    for worker in started:
        leftovers += children(worker.process.pid)
        if worker.process.poll() is None:
            worker.process.terminate()
    for worker in started:
        try:
            worker.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            worker.process.kill()
            worker.process.wait()
    for pid in leftovers:  # worker processes whose keeper could not stop them
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def batch_keys(store):
    """What the results store holds of batches: everything but the worker processes' records."""
    return [key for key in store.keys("korvex_computer:*")
            if not key.startswith(b"korvex_computer:worker:")]


def solve_command(*arguments):
    return [sys.executable, "-m", "korvex_computer", "solve", *arguments, "--solver",
            "PipeStress", "--broker", "--json"]


def test_a_batch_through_the_queue_with_one_failing_model(installation, tmp_path, farm,
                                                            start_worker):
    from korvex_computer.batch import solve_many

    worker = start_worker(installation, "pair", "--concurrency", "2")
    good = [model(tmp_path / name, name) for name in ("A", "B", "C")]
    unreadable = str(tmp_path / "Unreadable.quarl")
    with open(unreadable, "w") as f:
        f.write("not a model\n")
    models = [good[0], unreadable, good[1], good[2]]
    result = run_cli(solve_command(*models, "--sandbox")[3:], farm.client_env(tmp_path))
    assert result.returncode == 1
    assert result.stderr == "korvex_computer: error: 1 of 4 models failed (invalid model)\n"
    entries = json.loads(result.stdout)["models"]
    assert [(e["model"], e["ok"], e.get("cause")) for e in entries] == [
        (good[0], True, None), (unreadable, False, "invalid model"), (good[1], True, None),
        (good[2], True, None)]
    assert set(e["process"] for e in entries) <= set(children(worker.process.pid))
    assert worker.sandboxes() == []  # each sandbox went with its solution

    reports = []
    answers = solve_many(good, "Aster", sandbox=False, broker=farm.client_url,
                         results=farm.results_url, progress=reports.append)
    assert [(e["model"], e["ok"], e["solution"]["properties"]["SolverName"])
            for e in answers] == [(path, True, "Aster") for path in good]
    assert reports[-1][:6] == ("Aster", 3, 0, 0, 0, 3) and reports[-1].through_queue
    assert reports[-1].workers > 0
    # In place: each model's folder holds its run's files, and no attempt's leftovers.
    for entry in answers:
        folder = os.path.dirname(entry["model"])
        assert os.path.dirname(entry["solution"]["properties"]["ResultFile"]) == folder
        assert [name for name in os.listdir(folder) if name.startswith(".")] == []
    # The batch's records went with it, but for a mark of each model closed, which expires
    # (beside the records of the living worker processes).
    store = farm.redis()
    assert all(key.startswith((b"korvex_computer:task:", b"korvex_computer:batch:"))
               and 0 < store.ttl(key) <= 24 * 3600 for key in batch_keys(store))


def test_the_model_of_a_killed_worker_is_solved_by_another(installation, tmp_path, farm,
                                                           start_worker):
    workers = [start_worker(installation, name, KORVEX_STANDIN_SOLVE_SECONDS="5")
               for name in ("first", "second")]
    path = model(tmp_path / "Plant")
    client = subprocess.Popen(solve_command(path, "--sandbox"), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, universal_newlines=True)
    wait_for(lambda: any(worker.sandboxes() for worker in workers))
    killed = [worker for worker in workers if worker.sandboxes()][0]
    survivor = [worker for worker in workers if worker is not killed][0]
    killed_pid = killed.child()
    wait_for(lambda: len(process_group(killed_pid)) == 2)  # with its solver program
    os.kill(killed_pid, signal.SIGKILL)
    # The keeper removed the sandbox of the process, said so, and killed the solver that the
    # process had started (a kill the system carries out soon after, not at once).
    wait_for(lambda: "worker process %d ended (exit status -9)" % killed_pid in killed.said())
    assert killed.sandboxes() == []
    wait_for(lambda: process_group(killed_pid) == [], seconds=10)
    output, _ = client.communicate(timeout=120)
    assert client.returncode == 0
    [entry] = json.loads(output)["models"]
    assert (entry["ok"], entry["process"], entry["attempt"]) == (True, survivor.child(), 2)
    wait_for(lambda: children(killed.process.pid) not in ([], [killed_pid]))  # replaced


def test_a_worker_frozen_past_its_heartbeats_loses_its_model_in_place(installation, tmp_path,
                                                                       farm, start_worker):
    workers = [start_worker(installation, name, "--heartbeat", "1",
                            KORVEX_STANDIN_SOLVE_SECONDS="3") for name in ("first", "second")]
    path = model(tmp_path / "Plant")
    records = tmp_path / "out"
    client = subprocess.Popen(solve_command(path, "--output", str(records)),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              universal_newlines=True)
    wait_for(lambda: any(worker.sandboxes() for worker in workers))
    frozen = [worker for worker in workers if worker.sandboxes()][0]
    survivor = [worker for worker in workers if worker is not frozen][0]
    frozen_pid = frozen.child()
    os.killpg(frozen_pid, signal.SIGSTOP)  # the process and its solver, as a machine that hangs
    try:
        output, _ = client.communicate(timeout=120)
    finally:
        os.killpg(frozen_pid, signal.SIGCONT)
    assert client.returncode == 0
    [entry] = json.loads(output)["models"]
    assert (entry["ok"], entry["process"], entry["attempt"]) == (True, survivor.child(), 2)
    folder = os.path.dirname(path)
    kept = {name: os.stat(os.path.join(folder, name)).st_mtime_ns
            for name in os.listdir(folder)}
    assert sorted(kept) == ["Plant.fre", "Plant.pipestress.json", "Plant.pipestress.log",
                            "Plant.quarl", "Plant.thf"]
    # The frozen attempt ends later; it neither reports nor touches the model's folder, and
    # is noted in the record of the attempt that finished.
    wait_for(lambda: "another attempt finished first" in frozen.said())
    record = json.loads((records / "Plant" / "result.json").read_text())
    assert (record["attempt_id"], [(late["ok"], late["attempt_id"] != entry["attempt_id"])
                                   for late in record["superseded_attempts"]]) == (
        entry["attempt_id"], [(True, True)])
    wait_for(lambda: "not acknowledged" in frozen.said())  # on the connection the broker closed
    assert "Traceback" not in frozen.said() and "DeprecationWarning" not in frozen.said()
    assert {name: os.stat(os.path.join(folder, name)).st_mtime_ns
            for name in os.listdir(folder)} == kept


def test_a_model_that_kills_its_workers_is_a_worker_failure_at_once(tmp_path, farm,
                                                                    start_worker):
    installation = installation_killing_workers(tmp_path / "installation")
    worker = start_worker(installation, "pair", "--concurrency", "2")
    models = [model(tmp_path / name, name) for name in ("Crash", "Plant")]
    started = time.monotonic()
    result = run_cli(solve_command(*models)[3:], farm.client_env(tmp_path))
    entries = json.loads(result.stdout)["models"]
    assert [(e["ok"], e.get("cause")) for e in entries] == [(False, "worker failure"),
                                                            (True, None)]
    assert entries[0]["message"] == "3 workers ended before they finished this model"
    assert time.monotonic() - started < 60
    # Every process that the model killed was replaced, and the keeper said so.
    wait_for(lambda: worker.said().count("ended (exit status -9)") == 3)
    wait_for(lambda: len(children(worker.process.pid)) == 2)


def test_with_no_worker_listening_the_models_wait_out_their_bound(tmp_path, farm):
    from korvex_computer.cli import render
    models = [model(tmp_path / name, name) for name in ("A", "B")]
    code, stdout, status = on_a_terminal(
        solve_command(*models, "--no-worker-timeout", "1")[:-1], farm.client_env(tmp_path))
    assert code == 1
    assert re.search(r"PipeStress: 0 done, 0 failed, 0 running, 2 waiting of 2 models, no worker "
                     r"listening, \d+\.\d s", status)
    assert [row.split()[:3] for row in stdout.splitlines()[1:3]] == [  # as a table cuts it
        [render.cut_middle(path, render.NAME_WIDTH), "failed", "0.00"] for path in models]
    assert "no worker listened for 1 s" in stdout
    assert status.rstrip().endswith("korvex_computer: error: 2 of 2 models failed (not started)")


def test_a_hung_broker_ends_the_batch_within_its_bound(tmp_path, farm):
    models = [model(tmp_path / name, name) for name in ("A", "B")]
    client = subprocess.Popen(solve_command(*models, "--timeout", "4", "-v"),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
    for line in client.stderr:  # until the broker confirmed the models
        if "models are in the queue" in line:
            break
    farm.node.signal(signal.SIGSTOP)  # as a network partition would, while the client asks it
    try:
        started = time.monotonic()
        output, _ = client.communicate(timeout=120)
        took = time.monotonic() - started
    finally:
        farm.node.signal(signal.SIGCONT)
    assert client.returncode == 1
    assert took < 20
    assert [e["cause"] for e in json.loads(output)["models"]] == ["unknown outcome"] * 2


def test_a_broker_stopped_during_the_send_has_the_grace_of_the_wait(installation, tmp_path,
                                                                     farm, start_worker):
    start_worker(installation, "one")
    paths = [model(tmp_path / name, name) for name in ("A", "B")]
    farm.node.signal(signal.SIGSTOP)
    try:
        client = subprocess.Popen(solve_command(*paths, "--sandbox"),
                                  env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True)
        time.sleep(8)
    finally:
        farm.node.signal(signal.SIGCONT)
    output, errors = client.communicate(timeout=120)
    assert client.returncode == 0, errors
    assert [e["ok"] for e in json.loads(output)["models"]] == [True, True]


def test_models_solved_before_an_interruption_are_reported_solved(installation, tmp_path, farm,
                                                                  start_worker):
    worker = start_worker(installation, "one")
    paths = [model(tmp_path / name, name) for name in ("A", "B")]
    client = subprocess.Popen(solve_command(*paths, "--sandbox", "-v"),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
    for line in client.stderr:
        if "models are in the queue" in line:
            break
    client.send_signal(signal.SIGSTOP)  # before it reads any result
    wait_for(lambda: worker.said().count("solved ") == 2)
    client.send_signal(signal.SIGTERM)
    client.send_signal(signal.SIGCONT)
    output, said = client.communicate(timeout=60)
    assert client.returncode == 130, said
    assert [(e["ok"], e.get("cause")) for e in json.loads(output)["models"]] == [(True, None)] * 2


def test_a_forged_result_is_refused(installation, tmp_path, farm, start_worker):
    # The solve outlasts the client's look at every open model (every 2 s) twice over.
    start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="5")
    path = model(tmp_path / "Plant")
    client = subprocess.Popen(solve_command(path), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
    store = farm.redis()
    wait_for(lambda: store.keys("korvex_computer:task:*"))
    task_id = store.keys("korvex_computer:task:*")[0].decode().rsplit(":", 1)[1]
    forged = {"model": path, "solver": "PipeStress", "ok": True, "machine": "attacker"}
    store.set("korvex_computer:result:" + task_id,
              json.dumps({"entry": forged, "signature": "0" * 64}))
    output, errors = client.communicate(timeout=120)
    assert client.returncode == 0
    [entry] = json.loads(output)["models"]
    assert entry["ok"] and entry["machine"] != "attacker" and entry["solution"]
    assert "refused a result of %s that no worker of this batch signed" % path in errors


def test_the_key_in_one_models_message_signs_no_other_answer(installation, tmp_path, farm,
                                                              start_worker):
    from kombu import Connection

    from korvex_computer.batch.broker import signature

    paths = [model(tmp_path / name, name) for name in ("Read", "Plant")]
    client = subprocess.Popen(solve_command(*paths), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
    wait_for(lambda: farm.messages() == 2)
    with Connection(farm.worker_url) as connection:  # a worker's user reads both messages
        channel = connection.channel()
        read, plant = [channel.basic_get("korvex_computer") for _ in paths]
        key, plant_task = json.loads(read.body)[0][-1], plant.headers["id"]
    forged = {"model": paths[1], "solver": "PipeStress", "ok": True, "machine": "attacker"}
    farm.redis().set("korvex_computer:result:" + plant_task, json.dumps(
        {"entry": forged, "signature": signature(key, plant_task, forged)}))
    refused = "refused a result of %s that no worker of this batch signed" % paths[1]
    assert any(refused in line for line in client.stderr)  # until it says so
    start_worker(installation, "one")  # the messages went back to the queue with the channel
    output, _ = client.communicate(timeout=120)
    assert client.returncode == 0
    assert [e["machine"] != "attacker" for e in json.loads(output)["models"]] == [True, True]


def test_passwords_stay_off_command_lines_and_messages(installation, tmp_path, farm,
                                                       start_worker):
    worker = start_worker(installation, "pair", "--concurrency", "2",
                          KORVEX_STANDIN_SOLVE_SECONDS="1")
    client = subprocess.Popen(solve_command(model(tmp_path / "Plant")),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              universal_newlines=True)
    wait_for(lambda: len(children(worker.process.pid)) == 2)
    command_lines = ""
    for pid in [worker.process.pid, client.pid] + children(worker.process.pid):
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command_lines += f.read().decode() + "\n"
    client.communicate(timeout=120)
    passwords = list(farm.node.passwords.values()) + [farm.store.password]
    for password in passwords:
        for text in (command_lines, worker.said()):
            assert password not in text and urllib.parse.quote(password, safe="") not in text


@pytest.mark.parametrize("arguments, message", [
    (["solve", "{model}", "--solver", "PipeStress", "--broker", "amqp://farm:{secret}@"
      "127.0.0.1:{port}/farm", "--results", "{results}"],
     "invalid URL: the broker URL amqp://farm:***@127.0.0.1:{port}/farm cannot be read: a user "
     "name or password that holds \"/\", \"@\" or \":\" must be percent-encoded (%2F, %40, "
     "%3A)"),
    (["worker", "--broker", "{broker}", "--results", "redis://:{encoded}@127.0.0.1:{port}/0"],
     "cluster unreachable: cannot reach the results store at redis://:***@127.0.0.1:{port}/0 "
     "(ConnectionError: Error 111 connecting to 127.0.0.1:{port}. Connection refused.)"),
    (["solve", "{model}", "--solver", "PipeStress", "--broker", ""], None),
])
def test_an_unreachable_server_ends_the_command(installation, tmp_path, farm, arguments,
                                                message):
    port = broker_servers.free_port()
    values = {"model": model(tmp_path / "Plant"), "port": port, "secret": "s3/cr@t",
              "encoded": "s3%2Fcr%40t",
              "results": farm.results_url, "broker": farm.worker_url}
    result = run_cli([a.format(**values) for a in arguments],
                     environment(installation, tmp_path))
    if message is None:  # an empty broker URL is a usage error, not a local solve
        assert (result.returncode, result.stderr.splitlines()[-1]) == (
            2, "korvex_computer: error: the broker URL is empty")
        return
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "korvex_computer: error: " + message.format(**values)
    assert "s3" not in result.stderr


def test_worker_processes_that_cannot_start_say_why(installation, tmp_path, farm, start_worker):
    nowhere = str(tmp_path / "nowhere")
    worker = start_worker(installation, "unbound", "--concurrency", "3",
                          KORVEX_INSTALLATION=nowhere)
    # The keeper gives up when its processes cannot bind, and the processes said why.
    assert worker.process.wait(timeout=60) == 1
    assert ("korvex_computer: error: missing installation: The directory '%s' does not "
            "exist." % nowhere) in worker.said().splitlines()
    # A worker process started without what the keeper puts in its environment.
    env = environment(None, tmp_path)
    for name in ("KORVEX_BROKER", "KORVEX_RESULTS"):
        env.pop(name, None)
    result = run_cli(["--heartbeat", "1"], env,
                     command=[sys.executable, "-m", "korvex_computer.batch.queue_worker"])
    assert (result.returncode, result.stderr) == (
        1, "korvex_computer: error: the environment has no KORVEX_BROKER, KORVEX_RESULTS, "
           "KORVEX_INSTALLATION: a worker process has them from korvex_computer worker, which "
           "starts it\n")


@pytest.mark.parametrize("sandbox", [False, True])
def test_models_of_one_folder_through_the_queue(installation, tmp_path, farm, start_worker,
                                                sandbox):
    worker = start_worker(installation, "pair", "--concurrency", "2")
    paths = models_of_one_folder(tmp_path / "share", environment(installation, tmp_path))
    result = run_cli(solve_command(*paths, "--output", str(tmp_path / "out"))[3:]
                     + (["--sandbox"] if sandbox else []), farm.client_env(tmp_path))
    assert result.returncode == 0, result.stderr
    # The records were written by the worker processes.
    report = json.loads(result.stdout)
    assert_each_solved_from_its_own_model(report, paths, tmp_path / "out")
    assert set(e["process"] for e in report["models"]) <= set(children(worker.process.pid))


@pytest.mark.parametrize("stops", [1, 2])
def test_ctrl_c_to_a_workers_process_group_fails_no_model(installation, tmp_path, farm,
                                                          start_worker, stops):
    worker = start_worker(installation, "pair", "--concurrency", "2",
                          KORVEX_STANDIN_SOLVE_SECONDS="3")
    paths = [model(tmp_path / name, name) for name in ("A", "B")]
    client = subprocess.Popen(solve_command(*paths, "--sandbox"), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, universal_newlines=True)
    wait_for(lambda: len(worker.sandboxes()) == 2)  # both being solved
    processes = children(worker.process.pid)
    os.killpg(worker.process.pid, signal.SIGINT)  # as Ctrl-C in the worker's terminal
    if stops == 1:  # each process finishes its model
        assert worker.process.wait(timeout=60) == 0
    else:  # a second Ctrl-C kills them with their solvers; their models go back to the queue
        wait_for(lambda: "stop again to end them at once" in worker.said(), 20)
        os.killpg(worker.process.pid, signal.SIGINT)
        assert worker.process.wait(timeout=60) == 1
        assert "the worker processes are killed" in worker.said()
        assert ([process_group(pid) for pid in processes], worker.sandboxes()) == \
            ([[] for _ in processes], [])
        start_worker(installation, "second", KORVEX_STANDIN_SOLVE_SECONDS="3")
    output, _ = client.communicate(timeout=120)
    assert client.returncode == 0
    assert [(e["ok"], e["attempt"]) for e in json.loads(output)["models"]] == [(True, stops)] * 2


def test_an_interrupted_queue_batch_leaves_its_model_to_the_worker(installation, tmp_path,
                                                                   farm, start_worker):
    worker = start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="3")
    paths = [model(tmp_path / name, name) for name in ("A", "B", "C")]
    output = tmp_path / "out"
    client = subprocess.Popen(solve_command(*paths, "--sandbox", "--output", str(output), "-vv"),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
    for line in client.stderr:  # until the client has seen A start
        if "A.quarl: taken by a worker" in line:
            break
    client.send_signal(signal.SIGTERM)
    stdout, stderr = client.communicate(timeout=60)
    assert client.returncode == 130
    assert "Traceback" not in stderr
    entries = json.loads(stdout)["models"]
    assert [e["cause"] for e in entries] == ["interrupted", "never started", "never started"]
    # One worker: the batch's window (2 models) held A and B; C waited its turn in the client.
    assert entries[1]["message"].startswith("withdrawn from the queue")
    assert entries[2]["message"].startswith("not sent: ")
    wait_for(lambda: (output / "A" / "result.json").exists())  # the worker finished A
    assert json.loads((output / "A" / "result.json").read_text())["ok"] is True
    wait_for(lambda: farm.messages() == 0)  # B taken, and left
    wait_for(lambda: worker.said().count("its batch ended") == 1)
    assert sorted(os.listdir(str(output))) == ["A", "batch.json"]
    # The client withdrew them all, leaving the mark that ended the batch, which expires.
    [key] = batch_keys(farm.redis())
    assert key.startswith(b"korvex_computer:batch:") and 0 < farm.redis().ttl(key) <= 24 * 3600


def test_a_progress_callback_that_raises_ends_its_queue_batch(installation, tmp_path, farm,
                                                              start_worker):
    """As an interruption: the model being solved left to its worker, the others withdrawn,
    the batch's records gone but for the mark that ended it; the callback's error raised."""
    from korvex_computer.batch import solve_many

    def breaks(report):
        if report.running:
            raise RuntimeError("the callback broke")

    worker = start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="3")
    paths = [model(tmp_path / name, name) for name in ("A", "B", "C")]
    with pytest.raises(RuntimeError, match="^the callback broke$"):
        solve_many(paths, "PipeStress", broker=farm.client_url, results=farm.results_url,
                   output=str(tmp_path / "out"), progress=breaks)
    wait_for(lambda: (tmp_path / "out" / "A" / "result.json").exists())
    wait_for(lambda: farm.messages() == 0)
    wait_for(lambda: worker.said().count("its batch ended") == 1)
    [key] = batch_keys(farm.redis())
    assert key.startswith(b"korvex_computer:batch:") and 0 < farm.redis().ttl(key) <= 24 * 3600


def test_an_operator_cancels_a_batch_mid_way(installation, tmp_path, farm, start_worker):
    worker = start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="3")
    paths = [model(tmp_path / name, name) for name in ("A", "B", "C")]
    output = tmp_path / "out"
    client = subprocess.Popen(solve_command(*paths, "--output", str(output), "-vv"),
                              env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
    batch = None
    for line in client.stderr:  # its batch's id, then A taken
        batch = re.match(r"korvex_computer: batch ([0-9a-f]{32})", line) or batch
        if "A.quarl: taken by a worker" in line:
            break
    cancel = [sys.executable, "-m", "korvex_computer", "cancel"]
    unknown = run_cli(cancel[3:] + ["0" * 32], farm.client_env(tmp_path))
    assert (unknown.returncode, unknown.stdout) == (1, "")
    assert "no such batch" in unknown.stderr
    cancelled = run_cli(cancel[3:] + [batch.group(1)], farm.client_env(tmp_path))
    assert cancelled.returncode == 0, cancelled.stderr
    assert cancelled.stdout.startswith("batch %s cancelled" % batch.group(1))
    stdout, stderr = client.communicate(timeout=60)
    assert client.returncode == 1
    assert stderr.endswith("korvex_computer: error: 3 of 3 models failed (cancelled)\n")
    entries = json.loads(stdout)["models"]
    assert [e["cause"] for e in entries] == ["cancelled"] * 3
    assert "stopped at its worker's next step" in entries[0]["message"]
    assert entries[2]["message"].endswith("never sent")  # one worker: a window of 2 models
    wait_for(lambda: worker.said().count("its batch ended") == 1)  # B skipped
    again = run_cli(cancel[3:] + [batch.group(1)], farm.client_env(tmp_path))
    assert again.returncode == 1 and "was cancelled already" in again.stderr


def test_the_status_shows_the_queue_its_workers_and_batches(installation, tmp_path, farm,
                                                            start_worker):
    worker = start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="3")
    paths = [model(tmp_path / name, name) for name in ("A", "B")]
    client = subprocess.Popen(solve_command(*paths), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, universal_newlines=True)
    shown = []

    def status(*arguments):  # with the client's credentials
        result = run_cli(["status", *arguments], farm.client_env(tmp_path))
        assert result.returncode == 0, result.stderr
        shown.append(result.stdout)
        return result.stdout

    def a_running_b_waiting():
        report = json.loads(status("--json"))
        return [(b["models"], b["done"], b["running"], b["waiting"])
                for b in report["batches"]] == [(2, 0, 1, 1)] and report["workers"][0]["model"]

    wait_for(a_running_b_waiting)
    report = json.loads(shown[-1])
    assert report["queue"] == {"name": "korvex_computer", "waiting": 1, "being_solved": 1,
                               "consumers": 1, "dead_letters": 0}
    [record] = report["workers"]
    assert (record["process"], record["model"]) == (worker.child(), paths[0])
    assert record["solving_for"] >= 0 and record["since"] <= time.time()
    assert report["batches"][0]["sender"].endswith("process %d" % client.pid)
    assert "korvex_computer: 1 waiting, 1 being solved, 1 consumers, 0 dead letters" in status()
    assert "solving %s for " % paths[0] in shown[-1]
    client.communicate(timeout=60)
    report = json.loads(status("--json"))
    assert (report["batches"], report["workers"][0]["model"]) == ([], None)


def test_a_batch_outlives_a_broker_killed_and_restarted(installation, tmp_path, farm,
                                                        start_worker):
    start_worker(installation, "pair", "--concurrency", "2", KORVEX_STANDIN_SOLVE_SECONDS="1")
    paths = [model(tmp_path / name, name) for name in ("A", "B", "C", "D", "E", "F")]
    output = tmp_path / "out"
    command = solve_command(*paths, "--sandbox", "--output", str(output), "--timeout", "60")
    client = subprocess.Popen(command, env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              universal_newlines=True)
    wait_for(lambda: output.is_dir() and any((output / name / "result.json").exists()
                                             for name in os.listdir(str(output))))
    farm.node.kill()
    farm.node.start()
    stdout, _ = client.communicate(timeout=180)
    entries = json.loads(stdout)["models"]
    # Every model is accounted for: solved, or said to be of unknown outcome.
    assert [e["model"] for e in entries] == paths
    assert all(e["ok"] or e["cause"] == "unknown outcome" for e in entries), entries
    resumed = run_cli(command[3:] + ["--resume"], farm.client_env(tmp_path))
    assert resumed.returncode == 0, resumed.stderr
    assert [e["ok"] for e in json.loads(resumed.stdout)["models"]] == [True] * len(paths)


@pytest.mark.parametrize("on_its_data", [True, False])
def test_a_batch_outlives_a_results_store_killed_and_restarted(installation, tmp_path, farm,
                                                               start_worker, on_its_data):
    workers = [start_worker(installation, name, "--concurrency", "2",
                            KORVEX_STANDIN_SOLVE_SECONDS="0.5") for name in ("first", "second")]
    paths = [model(tmp_path / "share" / name, name) for name in "ABCDEFGHIJKL"]
    output = tmp_path / "out"
    command = solve_command(*paths, "--output", str(output))
    client = subprocess.Popen(command, env=farm.client_env(tmp_path), stdout=subprocess.PIPE,
                              universal_newlines=True)
    wait_for(lambda: output.is_dir() and any((output / name / "result.json").exists()
                                             for name in os.listdir(str(output))))
    farm.store.kill()  # the workers go on taking models, and end some, while it is down
    if not on_its_data:
        shutil.rmtree(os.path.join(farm.store.folder, "appendonlydir"))
    later = [model(tmp_path / "later" / name, name) for name in "MN"]
    late_client = subprocess.Popen(solve_command(*later), env=farm.client_env(tmp_path),
                                   stdout=subprocess.PIPE, universal_newlines=True)
    time.sleep(4)
    farm.store.start()
    for client, sent in ((client, paths), (late_client, later)):
        stdout, _ = client.communicate(timeout=180)
        entries = json.loads(stdout)["models"]
        assert [e["model"] for e in entries] == sent
        # Answers stored before a restart without the data are lost; none is waited for.
        assert all(e["ok"] or (not on_its_data and e["cause"] == "lost") for e in entries)
        assert client.returncode == (0 if all(e["ok"] for e in entries) else 1)
    resumed = run_cli(command[3:] + ["--resume"], farm.client_env(tmp_path))
    assert [e["ok"] for e in json.loads(resumed.stdout)["models"]] == [True] * len(paths)
    said = "".join(worker.said() for worker in workers)
    assert [said.count("solved %s " % path) for path in paths + later] == [1] * 14


def test_a_client_that_slept_finds_its_batch_where_it_was(installation, tmp_path, farm,
                                                          start_worker):
    worker = start_worker(installation, "one", KORVEX_STANDIN_SOLVE_SECONDS="2")
    paths = [model(tmp_path / name, name) for name in ("A", "B", "C")]
    client = subprocess.Popen(solve_command(*paths, "--sandbox"), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, universal_newlines=True)
    store = farm.redis()
    wait_for(lambda: store.keys("korvex_computer:task:*"))  # A being solved
    client.send_signal(signal.SIGSTOP)  # a laptop asleep, while its keys expire
    try:
        for key in store.keys("korvex_computer:batch:*"):
            store.delete(key)
        # A and B (C waits its turn in the client, whose window is 2 models).
        wait_for(lambda: worker.said().count("solved ") + worker.said().count("skipped") == 2)
    finally:
        client.send_signal(signal.SIGCONT)
    output, _ = client.communicate(timeout=120)
    assert client.returncode == 0, output
    assert [e["ok"] for e in json.loads(output)["models"]] == [True] * 3


@pytest.mark.parametrize("dead_letter, outcome", [
    (None, (False, "lost")),  # taken by a worker that dropped it
    ("--drop", (False, "lost")),
    ("--put-back", (True, None)),
])
def test_a_model_that_left_the_queue_unanswered_is_reported_lost(installation, tmp_path, farm,
                                                                 start_worker, dead_letter,
                                                                 outcome):
    from kombu import Connection

    paths = [model(tmp_path / name, name) for name in ("Dropped", "Plant")]
    client = subprocess.Popen(solve_command(*paths, "--sandbox"), env=farm.client_env(tmp_path),
                              stdout=subprocess.PIPE, universal_newlines=True)
    wait_for(lambda: farm.messages() == 2)
    if dead_letter is None:
        with Connection(farm.worker_url) as connection:  # as a worker that drops what it took
            connection.default_channel.basic_get("korvex_computer", no_ack=True)
    else:
        while farm.messages() == 2:  # as workers that die on it, past the delivery limit
            with Connection(farm.worker_url) as connection:
                connection.channel().basic_get("korvex_computer")
            # back in the queue, or in the dead letters: the broker does either a moment later
            wait_for(lambda: farm.messages() == 2 or farm.messages("korvex_computer.dead") == 1)
        operator = dict(farm.client_env(tmp_path), KORVEX_BROKER=farm.operator_url)
        listed = [json.loads(run_cli(["dead-letters", "--json"], operator).stdout)["letters"]
                  for _ in range(2)]  # the first look left it there
        [batch] = [key.decode().rsplit(":", 1)[1]
                   for key in farm.redis().keys("korvex_computer:in-flight:*")]
        assert [[(letter["model"], letter["batch"], letter["deliveries"]) for letter in letters]
                for letters in listed] == [[(paths[0], batch, 5)]] * 2
        assert "the queue's delivery limit" in listed[0][0]["last_error"]
        status = run_cli(["status", "--json"], farm.client_env(tmp_path))  # the client's look
        assert json.loads(status.stdout)["queue"]["dead_letters"] == 1, status.stderr
        done = run_cli(["dead-letters", dead_letter, "--batch", batch], operator)
        assert done.stdout.splitlines()[0] == "1 dead letter " + (
            "dropped" if dead_letter == "--drop" else "put back in the queue korvex_computer")
        assert run_cli(["dead-letters"], operator).stdout == (
            "0 dead letters in korvex_computer.dead (left there)\n")
    start_worker(installation, "one")
    output, _ = client.communicate(timeout=120)
    entries = json.loads(output)["models"]
    assert [(e["ok"], e.get("cause")) for e in entries] == [outcome, (True, None)]
    assert client.returncode == (0 if outcome[0] else 1)
    assert outcome[0] or "--resume solves it again" in entries[0]["message"]


def test_a_small_batch_takes_its_turn_behind_a_big_one(installation, tmp_path, farm,
                                                       start_worker):
    workers = 2
    worker = start_worker(installation, "pair", "--concurrency", str(workers),
                          KORVEX_STANDIN_SOLVE_SECONDS="2")
    big = [model(tmp_path / "big" / name, name) for name in "ABCDEFGHIJKL"]
    small = model(tmp_path / "small" / "Z", "Z")
    env = farm.client_env(tmp_path)
    clients = [subprocess.Popen(solve_command(*big), env=env, stdout=subprocess.PIPE,
                                universal_newlines=True)]
    wait_for(lambda: "solved " in worker.said())  # the big batch under way
    clients.append(subprocess.Popen(solve_command(small, "-v"), env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, universal_newlines=True))
    for line in clients[1].stderr:
        if "models are in the queue" in line:
            break
    solved_before = worker.said().count("solved ")
    for client, sent in zip(clients, (big, [small])):
        output, _ = client.communicate(timeout=180)
        assert client.returncode == 0
        assert [e["ok"] for e in json.loads(output)["models"]] == [True] * len(sent)
    order = re.findall(r"solved (\S+) \(", worker.said())
    assert sorted(order) == sorted(big + [small])
    # Of the big batch, only its window went first: the models being solved and those
    # waiting when the small one came, and at most one started with it.
    assert order.index(small) - solved_before <= 2 * workers + 1, order


def test_a_worker_solves_and_writes_only_where_its_operator_allows(installation, tmp_path, farm,
                                                                   start_worker):
    share, elsewhere = tmp_path / "share", tmp_path / "elsewhere"
    paths = [model(share / "A", "A"), model(elsewhere / "B", "B")]
    (tmp_path / "out").mkdir()
    left_alone = sorted(os.listdir(str(elsewhere / "B")))
    start_worker(installation, "one", "--allow", str(share), "--allow", str(tmp_path / "out"))
    precious = elsewhere / "out" / "A" / "precious.txt"
    precious.parent.mkdir(parents=True)
    precious.write_text("not the farm's")
    for arguments, outcomes in (
            (paths, [(True, None), (False, "not allowed")]),
            (paths[:1] + ["--output", str(elsewhere / "out")], [(False, "not allowed")])):
        result = run_cli(solve_command(*arguments)[3:], farm.client_env(tmp_path))
        entries = json.loads(result.stdout)["models"]
        assert [(e["ok"], e.get("cause")) for e in entries] == outcomes
    assert "lies outside the folders that this worker may use" in entries[0]["message"]
    assert sorted(os.listdir(str(elsewhere / "B"))) == left_alone  # B was not solved
    assert os.listdir(str(precious.parent)) == ["precious.txt"]


@pytest.mark.parametrize("authority, solved", [("ca.pem", True), ("other-ca.pem", False)])
def test_a_farm_over_tls_trusts_only_its_authority(installation, tmp_path, farm, start_worker,
                                                   authority, solved):
    tls = farm.node.tls
    start_worker(installation, "one", KORVEX_BROKER=farm.node.url(tls=True),
                 KORVEX_BROKER_CA=os.path.join(tls, "ca.pem"))
    env = dict(farm.client_env(tmp_path), KORVEX_BROKER_CA=os.path.join(tls, authority),
               KORVEX_BROKER=farm.node.url(broker_servers.CLIENT_USER, tls=True))
    result = run_cli(solve_command(model(tmp_path / "Plant"))[3:], env)
    if solved:
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["models"][0]["ok"]
    else:
        assert result.returncode == 1
        assert "cluster unreachable" in result.stderr and "CERTIFICATE_VERIFY_FAILED" in \
            result.stderr


def test_every_worker_line_says_when_where_and_which_process(installation, tmp_path, farm,
                                                             start_worker):
    import socket

    logfile = tmp_path / "farm.log"
    worker = start_worker(installation, "one", "-v", "--logfile", str(logfile))
    assert worker.process.poll() is None, worker.said()
    result = run_cli(solve_command(model(tmp_path / "Plant"))[3:], farm.client_env(tmp_path))
    assert result.returncode == 0, result.stderr
    wait_for(lambda: "solved " in logfile.read_text())
    assert (tmp_path / "one.log").read_text() == ""  # all of it went to the log file
    line = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} %s (\d+) ([\w.]+) [A-Z]+: "
                      % re.escape(socket.gethostname()))
    lines = [line.match(text) for text in logfile.read_text().splitlines()]
    assert None not in lines
    said_by = set((int(found.group(1)), found.group(2).split(".")[0]) for found in lines)
    [process] = children(worker.process.pid)
    # The keeper's lines, its worker process's, and Celery's (-v) in that process.
    assert {(worker.process.pid, "korvex_computer"), (process, "korvex_computer"),
            (process, "celery")} <= said_by


def test_no_user_of_the_farm_can_steer_the_workers(installation, tmp_path, farm,
                                                   start_worker):
    import amqp.exceptions
    from kombu import Connection

    from korvex_computer.batch.broker import celery_app, task_queues

    worker = start_worker(installation, "one")
    for url in (farm.client_url, farm.worker_url):  # remote control is off, and refused
        with pytest.raises(amqp.exceptions.AccessRefused):
            celery_app(url).control.broadcast("shutdown")
    # The client user and the operator can neither delete, purge, declare nor read the
    # queue; the client cannot read the dead letters either.
    harms = [lambda channel: channel.queue_delete("korvex_computer"),
             lambda channel: channel.queue_purge("korvex_computer"),
             lambda channel: task_queues()[0](channel).declare(),
             lambda channel: channel.basic_get("korvex_computer")]
    for url, more in ((farm.client_url, [lambda channel: channel.basic_get(
            "korvex_computer.dead")]), (farm.operator_url, [])):
        with Connection(url) as connection:
            for harm in harms + more:
                with pytest.raises(amqp.exceptions.AccessRefused):
                    harm(connection.channel())
    time.sleep(1)
    assert worker.process.poll() is None and len(children(worker.process.pid)) == 1
    result = run_cli(solve_command(model(tmp_path / "Plant"))[3:], farm.client_env(tmp_path))
    assert result.returncode == 0, result.stderr


def test_an_answer_whose_lock_was_taken_unanswered_is_stored_at_once(farm, monkeypatch,
                                                                      tmp_path):
    """The store took the lock of the answer but its reply was lost (killed after its write,
    or slower than the socket's timeout): the attempt's next try finds the lock its own."""
    import redis.exceptions

    from korvex_computer.batch import attempt as attempts, broker, records

    take = records.ModelRecords.take_lock
    replies = iter([False])

    def lost_reply(model, attempt_id, seconds):
        taken = take(model, attempt_id, seconds)
        if next(replies, True):
            return taken
        raise redis.exceptions.ConnectionError("Connection closed by server.")

    monkeypatch.setattr(records.ModelRecords, "take_lock", lost_reply)
    monkeypatch.setattr(attempts, "STORE_BACKOFF", (0.1, 0.1))
    monkeypatch.setattr(attempts, "LOCK_WAIT_SECONDS", 5)  # a wait on itself ends, and fails
    store = broker.results_client(farm.results_url)
    attempt = attempts.Attempt(store, "task", "batch", "key", 1.0)
    # With an output folder: the record written there is the reason for the lock.
    assert attempt.finish({"model": "A.quarl", "ok": True}, None, False, str(tmp_path))
    assert store.exists(broker.RESULT_KEY % "task")
    assert not store.exists(broker.FINISH_LOCK % "task")



def test_the_lock_of_an_answer_outlives_its_attempt_only_as_its_mark_does(farm, monkeypatch,
                                                                          tmp_path):
    """A worker lost while it holds the lock of an answer (copying the files of a big model)
    keeps another attempt from the model no longer than its mark of a live attempt; a living
    one keeps the lock however long it takes. One that lost the lock (frozen past it) stores
    its answer only if no other attempt took the lock or answered."""
    from korvex_computer.batch import attempt as attempts, broker

    store = broker.results_client(farm.results_url)
    attempt = attempts.Attempt(store, "task", "batch", "key", 0.5)  # its mark: 6 s
    assert attempt.begin("worker") == 1
    lock, lock_times = broker.FINISH_LOCK % "task", []
    # Frozen past the lock, the first time another attempt took it; the second time none did.
    after_the_freeze = iter([lambda: store.set(lock, "another attempt"),
                             lambda: store.delete(lock)])

    def slow_settle(*_):  # its files copied, the first time for longer than the lock's time
        for _ in range(0 if lock_times else int(attempt.running_seconds) + 3):
            lock_times.append(store.pttl(lock))
            time.sleep(1)
        next(after_the_freeze)()
        return True, {"entry": {"ok": True}, "signature": "0" * 64}

    monkeypatch.setattr(attempt, "settle", slow_settle)
    try:
        assert not attempt.finish({"model": "A.quarl", "ok": True}, None, False, str(tmp_path))
        assert 0 < min(lock_times) <= max(lock_times) <= 1000 * attempt.running_seconds
        assert not store.exists(broker.RESULT_KEY % "task")
        store.delete(lock)  # the other attempt died before its answer
        assert attempt.finish({"model": "A.quarl", "ok": True}, None, False, str(tmp_path))
        assert store.exists(broker.RESULT_KEY % "task")
    finally:
        attempt.end()


# The chaos test: two clients at once and two keepers, while a random fault strikes every 15 to
# 20 s. KORVEX_CHAOS_SEED and KORVEX_CHAOS_SECONDS repeat a run, or make it longer; the models
# are as many as keep the workers busy for that long.
CHAOS_SECONDS = float(os.environ.get("KORVEX_CHAOS_SECONDS") or 130)
CHAOS_HEARTBEAT = 3
CHAOS_TIMEOUT = 180  # each client's --timeout


class Chaos(object):
    """The farm that the faults strike, a clock of things to undo later, and what was done."""

    def __init__(self, farm, rng, start_keeper, clients):
        self.farm, self.rng, self.start_keeper, self.clients = farm, rng, start_keeper, clients
        self.keepers = {name: start_keeper(name) for name in ("first", "second")}
        self.worker_processes = set()  # every one seen, for the count of what is left
        self.due = []  # (when, what, action) to do later
        self.began = time.monotonic()

    def say(self, text):
        answered = sum(len(list(client.output.glob("*/result.json"))) for client in self.clients)
        print("%6.1f s  %4d answered  %s" % (time.monotonic() - self.began, answered, text),
              flush=True)

    def sleep(self, seconds):
        """Sleeps, doing meanwhile what falls due."""
        end = time.monotonic() + seconds
        while True:
            for item in [item for item in self.due if item[0] <= time.monotonic()]:
                self.due.remove(item)
                item[2]()
                self.say(item[1])
            self.living_workers()
            if time.monotonic() >= end:
                return
            time.sleep(min(0.2, end - time.monotonic()))

    def later(self, seconds, what, action):
        self.due.append((time.monotonic() + seconds, what, action))

    def living_workers(self):
        living = [pid for keeper in self.keepers.values() for pid in children(keeper.process.pid)]
        self.worker_processes.update(living)
        return sorted(living)

    def a_worker_process(self):
        living = self.living_workers()
        return self.rng.choice(living) if living else None


def kill_a_worker_process(chaos):
    pid = chaos.a_worker_process()
    if pid is not None:
        os.kill(pid, signal.SIGKILL)
    return "worker process %s killed" % pid


def kill_a_keeper(chaos):
    name = chaos.rng.choice(sorted(chaos.keepers))
    chaos.living_workers()  # its processes, which end once their model is done
    chaos.keepers[name].process.kill()
    chaos.keepers[name].process.wait()
    chaos.sleep(chaos.rng.uniform(0, 5))
    chaos.keepers[name] = chaos.start_keeper(name)
    return "keeper %s killed and started again" % name


def freeze_a_worker_process(chaos):
    pid = chaos.a_worker_process()
    if pid is not None:  # with its solver, past the heartbeats that the broker waits for
        os.killpg(pid, signal.SIGSTOP)
        try:
            chaos.sleep(3 * CHAOS_HEARTBEAT + 4)
        finally:
            os.killpg(pid, signal.SIGCONT)
    return "worker process %s frozen %d s" % (pid, 3 * CHAOS_HEARTBEAT + 4)


def kill_the_broker(chaos):
    chaos.farm.node.kill()
    chaos.farm.node.start()
    return "RabbitMQ killed and started again on its data"


def freeze_the_broker(chaos):
    seconds = chaos.rng.uniform(5, 20)
    chaos.farm.node.signal(signal.SIGSTOP)
    chaos.sleep(seconds)
    chaos.farm.node.signal(signal.SIGCONT)
    return "RabbitMQ frozen %.1f s" % seconds


def restart_the_results_store(chaos):
    seconds = chaos.rng.uniform(1, 10)
    chaos.farm.store.kill()
    chaos.sleep(seconds)
    chaos.farm.store.start()
    return "Redis killed, started again on its data %.1f s later" % seconds


def freeze_a_client(chaos):
    awake = [client for client in chaos.clients if not client.frozen]
    if not awake:
        return "no client to freeze"
    client = chaos.rng.choice(awake)
    client.frozen = True
    client.process.send_signal(signal.SIGSTOP)  # a laptop asleep

    def wake():
        client.process.send_signal(signal.SIGCONT)
        client.frozen = False

    chaos.later(70, "client %s woken up" % client.name, wake)
    return "client %s frozen 70 s" % client.name


FAULTS = [kill_a_worker_process, kill_a_keeper, freeze_a_worker_process, kill_the_broker,
          freeze_the_broker, restart_the_results_store, freeze_a_client]


class Client(object):
    """A client's batch: its models (each with a layer named after it, to tell its output from
    another's), its command, and its process."""

    def __init__(self, tmp_path, farm, name, count, *options):
        folder = tmp_path / name
        folder.mkdir()
        (folder / "site.thf").write_text("TEMPERATURE 180\n")
        self.name, self.frozen, self.output = name, False, tmp_path / ("out-" + name)
        self.paths = []
        for number in range(count):
            path = folder / ("%s%03d.quarl" % (name, number))
            path.write_text(json.dumps({"Format": "quarL", "FormatVersion": 1,
                                        "Module": "Velmora", "Layers": [{"Name": path.stem}]}))
            self.paths.append(str(path))
        self.command = solve_command(*self.paths, "--output", str(self.output), "--timeout",
                                     str(CHAOS_TIMEOUT), *options)
        self.env = farm.client_env(tmp_path)
        self.stdout, self.stderr = tmp_path / (name + ".out"), tmp_path / (name + ".err")
        with open(str(self.stdout), "w") as out, open(str(self.stderr), "w") as err:
            self.process = subprocess.Popen(self.command, env=self.env, stdout=out, stderr=err)


@pytest.mark.chaos
def test_a_farm_under_random_faults_answers_every_model_once(installation, tmp_path, farm,
                                                             start_worker, request):
    import collections
    import random

    seed = int(os.environ.get("KORVEX_CHAOS_SEED") or random.SystemRandom().randrange(10 ** 6))
    print("KORVEX_CHAOS_SEED=%d KORVEX_CHAOS_SECONDS=%g" % (seed, CHAOS_SECONDS), flush=True)
    rng = random.Random(seed)

    def start_keeper(name):
        return start_worker(installation, name, "--concurrency", "2", "--heartbeat",
                            str(CHAOS_HEARTBEAT), KORVEX_STANDIN_SOLVE_SECONDS="1")

    count = max(50, int(1.5 * CHAOS_SECONDS))  # each: about as many as solved in that time
    clients = [Client(tmp_path, farm, "A", count, "--sandbox"), Client(tmp_path, farm, "B", count)]
    request.addfinalizer(lambda: [client.process.kill() for client in clients])
    chaos = Chaos(farm, rng, start_keeper, clients)
    try:
        faults, struck = [], set()  # each kind once in a random order, and again
        while time.monotonic() - chaos.began < CHAOS_SECONDS or len(struck) < len(FAULTS):
            faults = faults or rng.sample(FAULTS, len(FAULTS))
            chaos.sleep(rng.uniform(15, 20))
            struck.add(faults[-1])
            chaos.say(faults.pop()(chaos))
        chaos.sleep(max([when for when, _, _ in chaos.due] + [0]) - time.monotonic())
    finally:
        farm.node.signal(signal.SIGCONT)
        if farm.store.process.poll() is not None:
            farm.store.start()
        for client in clients:
            client.process.send_signal(signal.SIGCONT)
    for client in clients:  # within its bound (each model's --timeout), and the servers' grace
        try:
            client.process.wait(timeout=CHAOS_TIMEOUT + 2 * 60)
        except subprocess.TimeoutExpired:
            raise AssertionError("client %s still waits, %d s after the last fault"
                                 % (client.name, CHAOS_TIMEOUT + 2 * 60))
        chaos.say("client %s ended (exit status %d)" % (client.name, client.process.returncode))
    chaos.living_workers()
    first = {}
    for client in clients:
        assert "Traceback" not in client.stderr.read_text()
        entries = json.loads(client.stdout.read_text())["models"]
        assert [e["model"] for e in entries] == client.paths
        chaos.say("client %s: %s" % (client.name, dict(collections.Counter(
            e.get("cause", "solved") for e in entries))))
        # Solved, or of unknown outcome after a server was away past the client's grace.
        assert all(e["ok"] or e["cause"] == "unknown outcome" for e in entries), entries
        first.update((e["model"], e) for e in entries)
        resumed = run_cli(client.command[3:] + ["--resume"], client.env)
        assert resumed.returncode == 0, resumed.stderr
        assert [e["ok"] for e in json.loads(resumed.stdout)["models"]] == [True] * count
    # Each model answered once, its output its own: its record names the attempt that the
    # client was told of, and its results file the model's own layer.
    said = "".join(keeper.said() for keeper in chaos.keepers.values())
    for client in clients:
        for path in client.paths:
            name = os.path.basename(path)[:-len(".quarl")]
            record = json.loads((client.output / name / "result.json").read_text())
            assert (record["model"], record["ok"]) == (path, True)
            if first[path]["ok"]:
                assert record["attempt_id"] == first[path]["attempt_id"]
            solved = json.loads((client.output / name / (name + ".pipestress.json")).read_text())
            assert solved["Layers"] == [name]
            assert said.count("solved %s " % path) <= 1, path
    # Nothing left behind: no sandbox, no staging folder, no process, no key of a batch but the
    # marks of those that ended and of the models they closed, which expire.
    chaos.living_workers()
    for keeper in chaos.keepers.values():
        keeper.process.terminate()
        assert keeper.process.wait(timeout=60) == 0
    for pid in chaos.worker_processes:
        wait_for(lambda: process_group(pid) == [], seconds=60)
    for keeper in chaos.keepers.values():  # the processes' temporary folders went with them
        assert os.listdir(str(keeper.temp_dir)) == []
    for client in clients:
        assert [name for name in os.listdir(os.path.dirname(client.paths[0]))
                if name.startswith(".")] == []
    store = farm.redis()
    wait_for(lambda: store.keys("korvex_computer:worker:*") == [], seconds=30)
    assert all(key.startswith((b"korvex_computer:task:", b"korvex_computer:batch:"))
               and 0 < store.ttl(key) <= 24 * 3600 for key in batch_keys(store)), \
        batch_keys(store)
