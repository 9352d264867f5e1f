"""Packing a build and reading what was packed, the last commit's date, copies of the
sources built at other places and times, and a throwaway certificate: what the
package, reproducibility and release tests share."""
import concurrent.futures
import importlib.machinery
import importlib.util
import os
import shutil
import time

from harness import description_of
from tools import succeed

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")


def packaging_script(name):
    """A script of packaging/ whose file name is no module's (`linked-code.py`) loaded
    as a module, for a test to call its functions; the modules there (build_description,
    disk_image, shim) are imported by name, as harness.py puts packaging/ on the path."""
    return script_as_module(os.path.join(PACKAGING, name))


def script_as_module(path):
    """The script at `path`, whose file name need be no module's, loaded as a module."""
    module_name = os.path.basename(path).removesuffix(".py").replace("-", "_")
    loader = importlib.machinery.SourceFileLoader(module_name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(module_name, loader))
    loader.exec_module(module)
    return module


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def pack(build_folder, kind, out, env=None):
    """Packs a build as its package of `kind` (as its description's `packages` and the
    release's MANIFEST name it: deb, rpm, zip, msi, efi, bios, dos) into the folder
    `out`, as the description says it is made: by CPack's generator, or by the build's
    target, which makes the file that the description names; the package's path."""
    package, = (package for package in description_of(build_folder).packages if package["kind"] == kind)
    if "target" in package:
        succeed(["cmake", "--build", build_folder, "--target", package["target"]], env=env)
        os.makedirs(out, exist_ok=True)
        return shutil.copy(package["file"], out)
    succeed(["cpack", "-G", package["cpack"], "-B", out, "--config", os.path.join(build_folder, "CPackConfig.cmake")],
            env=env)
    made = [name for name in os.listdir(out) if os.path.isfile(os.path.join(out, name))]  # beside CPack's own folder
    assert len(made) == 1, made
    return os.path.join(out, made[0])


def msi_extract(package, folder, name):
    """Unpacks a Windows Installer package into `folder` with msiextract; the path of
    the one file called `name` in it."""
    succeed(["msiextract", "-C", folder, package])
    found, = (os.path.join(place, name) for place, _, names in os.walk(folder) if name in names)
    return found


def rpm_query(package, query_format):
    return succeed(["rpm", "-qp", "--qf", query_format, package]).decode()


def source_tarball(build, folder):
    """The source tarball that a shipped build makes, as scripts/release ships it (git
    archive of the last commit: cmake/dist.cmake), copied into `folder`; its path."""
    succeed(["cmake", "--build", build.build, "--target", "dist"])
    name = f"whichcpu-{build.version}.tar.gz"
    return shutil.copy(os.path.join(build.build, name), os.path.join(folder, name))


def commit_date(source):
    """The last commit's date: from git, or in a source tarball from the date it holds,
    as the build works it out (cmake/source-date-epoch.cmake) without SOURCE_DATE_EPOCH."""
    return int(succeed(["cmake", f"-DSOURCE_DIR={source}", "-P", os.path.join(source, "cmake/source-date-epoch.cmake")],
                       env=without_source_date_epoch()))


# Copies of the sources, built elsewhere.

def copy_of_the_sources(source, folder):
    """A copy of the source tree, its git history with it, and no build folders."""
    copy = os.path.join(folder, "whichcpu")
    shutil.copytree(source, copy, symlinks=True, ignore=shutil.ignore_patterns("build", "__pycache__"))
    return copy


def next_version(version):
    """The version one patch release on, as an upgrade test moves to."""
    major, minor, patch = map(int, version.split("."))
    return f"{major}.{minor}.{patch + 1}"


def sources_of_version(source, folder, version):
    """A copy of the sources in `folder` whose changelog begins with `version`."""
    copy = copy_of_the_sources(source, folder)
    changelog = os.path.join(copy, "packaging/changelog")
    with open(changelog) as text:
        entries = text.read()
    with open(changelog, "w") as text:
        text.write(f"whichcpu ({version}) unstable; urgency=medium\n\n  * A test release.\n\n"
                   f" -- The whichcpu developers <whichcpu@whichcpu.invalid>  Mon, 21 Dec 2026 06:00:00 +0000\n\n"
                   + entries)
    return copy


def self_signed_certificate(folder, subject, *extensions):
    """A new self-signed certificate and its RSA key in `folder`, with the `-addext`
    extensions given: their paths. Valid from long ago, as a time-stamped signature is
    checked at the time of its time stamp, the source date, which is older than the run."""
    os.makedirs(folder, exist_ok=True)
    certificate, key = os.path.join(folder, "certificate.pem"), os.path.join(folder, "key.pem")
    succeed(["faketime", "-f", "2000-01-01 00:00:00", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", key, "-out", certificate, "-days", "36500", "-subj", f"/CN={subject}",
             *(argument for extension in extensions for argument in ("-addext", extension))])
    return certificate, key


def without_source_date_epoch():
    """This environment without SOURCE_DATE_EPOCH: packed as by hand, at the commit's date."""
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    return env


def build_preset(preset, source, build_folder, *definitions):
    """Configures and builds `preset` from `source` into `build_folder`, without tests."""
    succeed(["cmake", "--preset", preset, "-B", build_folder, "-DWHICHCPU_TESTS=OFF", *definitions], cwd=source)
    succeed(["cmake", "--build", build_folder])


def in_two_copies(source, scratch, work):
    """`work(copy, which)` on two copies of the sources in folders of different depth
    under `scratch`, side by side, the second (which 1) started at another second of
    the clock than the first (which 0); their results."""
    copies = [copy_of_the_sources(source, os.path.join(scratch, place)) for place in ("one", "two/deeper")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        first = pool.submit(work, copies[0], 0)
        time.sleep(1.5)
        second = pool.submit(work, copies[1], 1)
        return copies, [first.result(), second.result()]
