"""The README's Slurm job array, run as it stands on a one-node cluster the
test starts: munged, slurmctld and slurmd, each with a key, configuration,
state and ports of the test's own (nothing of the system's /etc is read),
stopped when the test ends."""
import glob
import os
import re
import subprocess
import tempfile
import unittest

import scale_support
from scale_support import Daemons, files_under, free_port, local_run, read, wait_for, write_tree

MISSING = scale_support.missing_commands("munged", "slurmctld", "slurmd", "sbatch", "sinfo",
                                         "parallel", "perl")
if os.getuid() != 0:
    MISSING.append("root (slurmd starts jobs as their users)")
SOURCES = ["top.jpg", "2024/May/beach.png", "2024/May/with space.PNG",
           "2024/it's \"quoted\".jpeg", "odd\nname/deep.png", "a/b.png", "a/c.png", "a/d.jpg"]
TASKS = 4


@unittest.skipIf(MISSING, f"missing {', '.join(MISSING)} (scripts/setup installs munge, slurmctld, "
                          "slurmd and slurm-client)")
class SlurmRecipeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        os.chmod(self.dir.name, 0o755)
        self.daemons = Daemons(self, self.dir.name)
        self.start_cluster()

    def path(self, *names):
        return os.path.join(self.dir.name, *names)

    def start_cluster(self):
        munge = self.path("munge")
        os.mkdir(munge, 0o700)
        key = os.path.join(munge, "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(1024))
        socket_path = os.path.join(munge, "socket")
        self.daemons.start("munged", ["munged", "--foreground", "--force", f"--key-file={key}",
                                      f"--socket={socket_path}", f"--pid-file={munge}/pid",
                                      f"--log-file={munge}/log", f"--seed-file={munge}/seed"])
        wait_for(lambda: os.path.exists(socket_path), 20, "munged")
        for name in ("state", "spool"):
            os.mkdir(self.path(name), 0o700)
        cpus = min(TASKS, os.cpu_count() or 1)
        settings = {
            "ClusterName": "tamseltest", "SlurmctldHost": "localhost",
            "SlurmUser": "root", "SlurmdUser": "root",
            "SlurmctldPort": free_port(), "SlurmdPort": free_port(),
            "AuthType": "auth/munge", "CredType": "cred/munge", "AuthInfo": f"socket={socket_path}",
            "StateSaveLocation": self.path("state"), "SlurmdSpoolDir": self.path("spool"),
            "SlurmctldPidFile": self.path("slurmctld.pid"), "SlurmdPidFile": self.path("slurmd.pid"),
            "SlurmctldLogFile": self.path("slurmctld.log"), "SlurmdLogFile": self.path("slurmd.log"),
            # No cgroups, accounting or MPI: only processes on one node.
            "ProctrackType": "proctrack/linuxproc", "TaskPlugin": "task/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "AccountingStorageType": "accounting_storage/none", "MpiDefault": "none",
            "SchedulerType": "sched/builtin", "SelectType": "select/cons_tres",
            "SelectTypeParameters": "CR_Core", "ReturnToService": "2",
            "NodeName": f"localhost CPUs={cpus} State=UNKNOWN",
            # A job that hangs ends with the partition's limit of 2 minutes.
            "PartitionName": "test Nodes=localhost Default=YES MaxTime=2 State=UP",
        }
        self.conf = self.path("slurm.conf")
        with open(self.conf, "w") as f:
            f.writelines(f"{key}={value}\n" for key, value in settings.items())
        self.environment = scale_support.tool_environment(SLURM_CONF=self.conf)
        self.daemons.start("slurmctld", ["slurmctld", "-D", "-f", self.conf], env=self.environment)
        self.daemons.start("slurmd", ["slurmd", "-D", "-N", "localhost", "-f", self.conf],
                           env=self.environment)

        def idle():
            result = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.environment,
                                    capture_output=True, text=True, timeout=10, check=False)
            return result.stdout.strip() == "idle"
        wait_for(idle, 30, "an idle node")

    def slurm(self, *command):
        return subprocess.run(command, env=self.environment, capture_output=True, text=True,
                              timeout=20, check=True).stdout

    def test_job_array_recipe(self):
        write_tree(self.path("photos"), SOURCES)
        with open(self.path("photos", "a", "broken.png"), "wb") as f:
            f.write(b"not a picture")
        with open(self.path("thumbs.sh"), "w") as f:
            f.write(scale_support.readme_block("slurm recipe"))
        # The command line sets a smaller array and one core per task.
        submitted = subprocess.run(["sbatch", "--parsable", f"--array=0-{TASKS - 1}",
                                    "--cpus-per-task=1", "thumbs.sh"], cwd=self.dir.name,
                                   env=self.environment, capture_output=True, text=True, timeout=20,
                                   check=True)
        job = submitted.stdout.strip().split(";")[0]
        # Polled rather than sbatch --wait, which looks only every few seconds.
        wait_for(lambda: not self.slurm("squeue", "-h", "-j", job).strip(), 50, "the job array")
        exit_codes = sorted(re.findall(r"\bExitCode=(\d+:\d+)", self.slurm("scontrol", "-o", "show",
                                                                           "job", job)))
        logs = sorted(glob.glob(self.path(f"slurm-{job}_*.out")))
        output = "".join(read(log).decode(errors="replace") for log in logs)
        # The task that met the broken file failed; the others did not.
        self.assertEqual(exit_codes, ["0:0"] * (TASKS - 1) + ["1:0"], output)
        self.assertEqual(len(logs), TASKS, output)
        self.assertEqual(output, "tamsel: cannot decode './a/broken.png': unknown image type\n")
        converted = sorted(os.path.splitext(name)[0] + ".png" for name in SOURCES)
        self.assertEqual(files_under(self.path("thumbs")), converted)
        local_run(self.path("photos"), SOURCES, self.path("local"), "square", "256")
        for name in converted:
            self.assertEqual(read(self.path("thumbs", name)), read(self.path("local", name)), name)


if __name__ == "__main__":
    scale_support.main()
