#!/usr/bin/env python3
"""scripts/leftovers on folders of its own: what counts as a change of /etc or the home folder,
and the shared memory a run left under its prefix."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "leftovers")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.etc = os.path.join(root, "etc")
        self.home = os.path.join(root, "home")
        self.checkout = os.path.join(self.home, "src", "kelvara")
        self.snapshot = os.path.join(root, "snapshot")
        write(os.path.join(self.etc, "xdg", "autostart", "other.desktop"), "[Desktop Entry]\n")
        write(os.path.join(self.etc, "kelvara", "registry", "HKLM", "store"), "a=1\n")
        write(os.path.join(self.etc, "gone.conf"), "x\n")
        write(os.path.join(self.home, ".config", "kelvara", "store"), "b=2\n")
        write(os.path.join(self.home, ".cache", "ccache", "entry"), "cached\n")
        write(os.path.join(self.home, "Documents", "notes.txt"), "notes\n")
        write(os.path.join(self.checkout, "build", "Testing", "log"), "first\n")

    def tearDown(self):
        self.dir.cleanup()

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)

    def places(self):
        return ["--etc", self.etc, "--home", self.home, "--skip", self.checkout]

    def test_created_changed_and_removed_entries_count_and_nothing_else(self):
        self.assertEqual(self.run_script("snapshot", self.snapshot, *self.places()).returncode, 0)
        unchanged = self.run_script("compare", self.snapshot, *self.places())
        self.assertEqual((unchanged.returncode, unchanged.stderr), (0, ""))

        # What a test must not do.
        write(os.path.join(self.etc, "xdg", "autostart", "kvbschedule.desktop"), "[Desktop Entry]\n")
        os.remove(os.path.join(self.etc, "gone.conf"))
        store = os.path.join(self.etc, "kelvara", "registry", "HKLM", "store")
        st = os.stat(store)
        write(store, "a=2\n")  # same size: the time tells
        os.utime(store, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        os.chmod(os.path.join(self.home, ".config", "kelvara", "store"), 0o600)
        write(os.path.join(self.home, "Documents", "KelvaraBackup Logs", "job.html"), "<html>")
        write(os.path.join(self.home, ".kelvara-new"), "x")
        # What tools and the build do: none of it counts.
        notes = os.path.join(self.home, "Documents", "notes.txt")
        os.utime(notes, ns=(os.stat(notes).st_atime_ns + 5_000_000_000, os.stat(notes).st_mtime_ns))
        write(os.path.join(self.home, ".cache", "ccache", "entry2"), "cached\n")
        write(os.path.join(self.checkout, "build", "Testing", "log"), "second run\n")

        changed = self.run_script("compare", self.snapshot, *self.places())
        self.assertEqual(changed.returncode, 1)
        listed = [line.strip() for line in changed.stderr.splitlines()[1:]]
        self.assertEqual(sorted(listed), sorted([
            "created: " + os.path.join(self.etc, "xdg", "autostart", "kvbschedule.desktop"),
            "removed: " + os.path.join(self.etc, "gone.conf"),
            "changed: " + store,
            "changed: " + os.path.join(self.home, ".config", "kelvara", "store"),
            "created: " + os.path.join(self.home, "Documents", "KelvaraBackup Logs"),
            "created: " + os.path.join(self.home, "Documents", "KelvaraBackup Logs", "job.html"),
            "created: " + os.path.join(self.home, ".kelvara-new"),
        ]), changed.stderr)

    def test_shared_memory_under_the_runs_prefix_is_listed_and_removed(self):
        shm = os.path.join(self.dir.name, "shm")
        for name in ("kvbrun7_kvbsrv12_0_KelvaraIPC", "kvbrun7_kvbprog12_KelvaraIPCMutex",
                     "kvbrun77_KelvaraIPC", "KelvaraIPC"):
            write(os.path.join(shm, name), "")
        left = self.run_script("shm", "kvbrun7_", "--shm", shm)
        self.assertEqual(left.returncode, 1)
        self.assertIn("kvbrun7_kvbsrv12_0_KelvaraIPC", left.stderr)
        self.assertIn("kvbrun7_kvbprog12_KelvaraIPCMutex", left.stderr)
        self.assertEqual(sorted(os.listdir(shm)), ["KelvaraIPC", "kvbrun77_KelvaraIPC"])
        self.assertEqual(self.run_script("shm", "kvbrun7_", "--shm", shm).returncode, 0)
        # An empty prefix would name everything: refused.
        self.assertEqual(self.run_script("shm", "", "--shm", shm).returncode, 2)
        self.assertEqual(len(os.listdir(shm)), 2)


if __name__ == "__main__":
    unittest.main()
