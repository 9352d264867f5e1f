"""The release's container image (`ContainerImage`, a part of release.py's
ReleaseCommand): an index of both platforms, each the static program alone, which
prints the report in a root unpacked by umoci and in a container runtime (podman)."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from packing import files_under
from tools import chroot_command, missing, require_tool, run, succeed


class ContainerImage:
    """The release's container image, a part of ReleaseCommand: read off the
    releases that its setUpClass makes."""

    def image_of(self, arch):
        """skopeo's arguments that name the released image of one platform."""
        return ["--override-os", "linux", "--override-arch", arch, f"oci-archive:{self.image}"]

    def unpack_image(self, arch, folder):
        """The root that umoci unpacks from the image of one platform."""
        image = self.image_of(arch)
        layout, bundle = os.path.join(folder, "layout"), os.path.join(folder, "bundle")
        os.makedirs(folder, exist_ok=True)
        succeed(["skopeo", "copy", "--quiet", *image, f"oci:{layout}:{arch}"])
        succeed(["umoci", "unpack", "--image", f"{layout}:{arch}", bundle])
        return os.path.join(bundle, "rootfs")

    def test_image_index_lists_both_platforms(self):
        index = json.loads(succeed(["skopeo", "inspect", "--raw", f"oci-archive:{self.image}"]))
        self.assertEqual(sorted((m["platform"]["os"], m["platform"]["architecture"]) for m in index["manifests"]),
                         [("linux", "386"), ("linux", "amd64")])

    def test_each_image_is_the_program_alone_and_prints_the_report(self):
        for arch, preset in self.image_presets.items():
            with self.subTest(platform=arch):
                image = self.image_of(arch)
                self.assertEqual(len(json.loads(succeed(["skopeo", "inspect"] + image))["Layers"]), 1)
                config = json.loads(succeed(["skopeo", "inspect", "--config"] + image))
                self.assertEqual(config["config"], {"Entrypoint": ["/whichcpu"]})
                self.assertLessEqual(set(config), {"created", "architecture", "os", "config", "rootfs"})
                # Unpacked by umoci, as a runtime would, and its entrypoint run in that root.
                with tempfile.TemporaryDirectory() as folder:
                    root = self.unpack_image(arch, folder)
                    self.assertEqual(files_under(root), ["LICENSE", "NOTICES", "whichcpu"])
                    with open(os.path.join(root, "NOTICES")) as notices:
                        self.assertIn("Rich Felker", notices.read())
                    program = os.path.join(self.sources[0], "build", preset, "whichcpu")
                    with open(os.path.join(root, "whichcpu"), "rb") as in_root, open(program, "rb") as built:
                        self.assertTrue(in_root.read() == built.read(), "not the program the preset built")
                    in_image = run(chroot_command() + [root] + config["config"]["Entrypoint"], env={})
                on_host = run([program])
                self.assertEqual((in_image.stdout, in_image.stderr, in_image.returncode),
                                 (on_host.stdout, on_host.stderr, on_host.returncode))
                self.assertIn(b"Vendor reported:", in_image.stdout)

    def test_image_runs_in_a_container_runtime(self):
        for tool in ("podman", "crun", "unshare"):
            require_tool(tool)
        # crun without cgroups, in a mount namespace of its own whose /sys/fs/cgroup is
        # an empty tmpfs: the machines the tests run on have cgroups v1 and v2 side by
        # side (which crun refuses) or, in a chroot, none mounted at all (which crun and
        # runc refuse); and limits no higher than the test's own, which podman would
        # otherwise raise, as an unprivileged sandbox forbids.
        without_cgroups = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs cgroups /sys/fs/cgroup && exec "$@"', "sh"]
        # podman's own clean-up may still be writing to its store when it returns.
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as store:
            podman = ["podman", "--storage-driver", "vfs", "--root", os.path.join(store, "root"),
                      "--runroot", os.path.join(store, "run"), "--runtime", "crun"]
            succeed(podman + ["load", "--quiet", "--input", self.image])
            result = run(without_cgroups + podman + ["run", "--cgroups=disabled", "--rm", "--network", "none",
                                                     "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024",
                                                     f"whichcpu:{self.build.version}"])
        if result.returncode in (1, 32, 125, 126, 127) and not result.stdout:
            # unshare's, mount's or podman's own statuses: the container did not start.
            missing(f"a container runtime that starts here ({result.stderr.decode().strip()})")
        on_host = run([os.path.join(self.sources[0], "build", self.image_presets["amd64"], "whichcpu")])
        self.assertEqual((result.stdout, result.returncode), (on_host.stdout, on_host.returncode))
