"""The README's recipes for GNU parallel over ssh, run as they stand against
an sshd the test starts on 127.0.0.1 (its own host key, user key,
configuration and high port). node1 and node2 of the recipes are names of
that sshd in an ssh configuration of the test's own, given to parallel
through PARALLEL_SSH; the user's ~/.ssh is never read."""
import os
import pwd
import shlex
import subprocess
import tempfile
import unittest

import scale_support
from scale_support import Daemons, files_under, free_port, local_run, read, wait_for, write_tree

SSHD = "/usr/sbin/sshd"
MISSING = scale_support.missing_commands(SSHD, "ssh", "ssh-keygen", "rsync", "parallel")
# Names a shell or rsync could take apart: spaces, quotes, a newline.
SOURCES = ["top.jpg", "2024/May/beach.png", "2024/May/with space.PNG",
           "2024/it's \"quoted\".jpeg", "odd\nname/deep.png"]


@unittest.skipIf(MISSING, f"missing {', '.join(MISSING)} (scripts/setup installs openssh-server, "
                          "openssh-client, rsync and parallel)")
class SshRecipeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        os.chmod(self.dir.name, 0o700)
        self.start_sshd()

    def path(self, *names):
        return os.path.join(self.dir.name, *names)

    def start_sshd(self):
        keys = self.path("keys")
        os.mkdir(keys, 0o700)
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tamsel-test",
                            "-f", os.path.join(keys, name)], check=True, timeout=30)
        with open(os.path.join(keys, "user.pub")) as f:
            user_key = f.read()
        with open(os.path.join(keys, "authorized_keys"), "w") as f:
            f.write(user_key)
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            # sshd's privilege separation directory, which the service would make.
            os.makedirs("/run/sshd", 0o755, exist_ok=True)
        port = free_port()
        with open(self.path("sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {keys}/host\n"
                    f"AuthorizedKeysFile {keys}/authorized_keys\nPidFile {self.path('sshd.pid')}\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "PermitRootLogin prohibit-password\nStrictModes no\nMaxStartups 200\n"
                    "MaxSessions 200\nLogLevel INFO\n"
                    # The tool on the PATH; no dotfile of the user's read.
                    f"SetEnv PATH={scale_support.tool_dir()}:/usr/bin:/bin "
                    f"HOME={self.path('remote-home')}\n"
                    # sshd starts every session in the account's home, where
                    # parallel's relative .parallel/tmp of --workdir ... would
                    # be shared with every other run; each session starts in
                    # the test's remote home instead, the command unchanged.
                    f"ForceCommand cd {shlex.quote(self.path('remote-home'))} && "
                    'eval "$SSH_ORIGINAL_COMMAND"\n')
        # parallel's --cleanup removes the parents of a job's files that are
        # empty, .parallel/tmp included, while another job's mkdir -p of its
        # own directory there may be half done; a file kept in it leaves it
        # in place for the whole run.
        os.makedirs(self.path("remote-home", ".parallel", "tmp"))
        with open(self.path("remote-home", ".parallel", "tmp", ".kept"), "w"):
            pass
        with open(os.path.join(keys, "host.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(self.path("known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{port} {host_key}\n")
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(self.path("ssh_config"), "w") as f:
            f.write(f"Host node1 node2\n  HostName 127.0.0.1\n  Port {port}\n  User {user}\n"
                    f"  IdentityFile {keys}/user\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {self.path('known_hosts')}\n"
                    "  GlobalKnownHostsFile /dev/null\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n"
                    "  ConnectTimeout 10\n")
        self.daemons = Daemons(self, self.dir.name)
        self.daemons.start("sshd", [SSHD, "-D", "-e", "-f", self.path("sshd_config")])
        self.ssh = ["ssh", "-F", self.path("ssh_config")]
        # The local side's home too is the test's: ssh and parallel keep files there.
        os.mkdir(self.path("home"))
        local_home = dict(os.environ, HOME=self.path("home"))
        wait_for(lambda: subprocess.run([*self.ssh, "node1", "true"], capture_output=True,
                                        env=local_home, timeout=20).returncode == 0, 20, "sshd")
        where = subprocess.run([*self.ssh, "node1", "pwd"], capture_output=True, text=True,
                               env=local_home, timeout=20, check=True).stdout
        self.assertEqual(where, self.path("remote-home") + "\n")

    def run_recipe(self, name, cwd):
        """The README block, with node1 and node2 reached through the test's
        ssh configuration and parallel's own files in the test's directory."""
        environment = scale_support.tool_environment(
            PARALLEL_SSH=" ".join(self.ssh), HOME=self.path("home"))
        return subprocess.run(["bash", "-c", scale_support.readme_block(name)], cwd=cwd,
                              env=environment, capture_output=True, text=True, timeout=120,
                              check=False)

    def sessions(self):
        return self.daemons.log("sshd").count("Accepted publickey")

    def make_photos(self):
        write_tree(self.path("photos"), SOURCES)
        with open(self.path("photos", "broken.png"), "wb") as f:
            f.write(b"not a picture")

    def check(self, result, made):
        self.assertEqual(result.returncode, 1, result.stderr)  # the broken file
        self.assertIn("cannot decode '", result.stderr)
        self.assertEqual(result.stderr.count("tamsel: "), 1, result.stderr)
        converted = [os.path.splitext(name)[0] + ".png" for name in SOURCES]
        self.assertEqual(files_under(made), sorted(converted))
        local_run(self.path("photos"), SOURCES, self.path("local"), "square", "256")
        for name in converted:
            self.assertEqual(read(os.path.join(made, name)), read(self.path("local", name)), name)
        self.assertGreater(self.sessions(), 0)

    def test_shared_file_system_recipe(self):
        self.make_photos()
        result = self.run_recipe("ssh shared recipe", self.dir.name)
        self.check(result, self.path("thumbs"))

    def test_transfer_recipe(self):
        self.make_photos()
        result = self.run_recipe("ssh transfer recipe", self.dir.name)
        self.check(result, self.path("thumbs", "photos"))
        # Every source travelled: at least one session per file.
        self.assertGreaterEqual(self.sessions(), len(SOURCES))
        # --cleanup removed every working directory made in the remote
        # side's .parallel/tmp (the test's own, see start_sshd).
        remote_tmp = self.path("remote-home", ".parallel", "tmp")
        self.assertEqual(os.listdir(remote_tmp), [".kept"])


if __name__ == "__main__":
    scale_support.main()
