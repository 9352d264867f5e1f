"""The media on which the runners (bios-run, uefi-run) boot a program through a boot
loader, as a user sets each one up with Debian's own loaders: GRUB on a grub-mkrescue
ISO, SYSLINUX on a FAT floppy image, ISOLINUX on an ISO, PXELINUX from qemu's TFTP
server, and iPXE (ipxe.lkrn, started by qemu -kernel, its script on its command line).
Each loader boots one entry at once, without a menu, and prints nothing on the serial
ports: the first serial port carries the program's lines alone."""
import os
import shutil
import subprocess
import sys

SYSLINUX_MODULES = "/usr/lib/syslinux/modules/bios"  # syslinux-common
MEMDISK = "/usr/lib/syslinux/memdisk"                # syslinux-common
ISOLINUX = "/usr/lib/ISOLINUX/isolinux.bin"          # isolinux
PXELINUX = "/usr/lib/PXELINUX/pxelinux.0"            # pxelinux
IPXE = "/usr/lib/ipxe/ipxe.lkrn"                     # ipxe
GRUB = {"bios": "/usr/lib/grub/i386-pc", "x64": "/usr/lib/grub/x86_64-efi"}  # grub-pc-bin, grub-efi-amd64-bin
SIGNED_GRUB = "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed"  # grub-efi-amd64-signed
# The GRUB script that the boot package puts in /etc/grub.d, and grub-mkconfig's
# library, which it reads; packaging/build_description.py names where it puts the programs.
PACKAGING = os.path.join(os.path.dirname(os.path.realpath(__file__)), "../../packaging")
PACKAGED_GRUB_SCRIPT = os.path.join(PACKAGING, "20_whichcpu")
GRUB_MKCONFIG_LIB = "/usr/share/grub"                # grub-common
sys.path.insert(0, PACKAGING)
import build_description  # noqa: E402  where the boot package puts the programs
import shim  # noqa: E402  Debian's shim and MokManager, as the boot images hold them
# qemu's user networking: the host's TFTP server, and the address that the guest's
# connections to the web server go to (forwarded to it on 127.0.0.1).
TFTP_SERVER, WEB_SERVER = "10.0.2.2", "10.0.2.100"
USER_NETWORK = "user,id=net,restrict=on"  # restricted: nothing leaves the machine

NAME = "whichcpu.bin"  # the program on every medium
# Each loader's entries: the lines that boot the program (or memdisk with the program
# as its disk); None where they are written when the medium is made (from the boot
# package's script, or the name of the image to boot).
SYSLINUX_ENTRIES = {"linux": f"LINUX {NAME}", "kernel": f"KERNEL {NAME}",
                    "memdisk": f"LINUX memdisk\n  INITRD {NAME}"}
ENTRIES = {
    "grub": {"linux": f"linux16 /{NAME}", "memdisk": f"linux16 /memdisk\n  initrd16 /{NAME}", "packaged": None,
             "packaged-boot-partition": None},
    "syslinux": SYSLINUX_ENTRIES, "isolinux": SYSLINUX_ENTRIES, "pxelinux": SYSLINUX_ENTRIES,
    "ipxe": {"kernel": f"kernel tftp://{TFTP_SERVER}/{NAME} && boot", "sanboot-iso": None, "sanboot-disk": None},
}
UEFI_NAME = "whichcpu.efi"
UEFI_ENTRIES = {"chainloader": f"chainloader /{UEFI_NAME}", "packaged": None}


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def network_boot(folder, name, nic):
    """The qemu options that boot the file `name` from qemu's TFTP server, which serves
    `folder`, through the network card `nic` (a -device, with its own options), first in
    the boot order."""
    return ["-netdev", f"{USER_NETWORK},tftp={folder},bootfile={name}", "-device", f"{nic},netdev=net,bootindex=0"]


def tree_with(folder, program, *others):
    """A folder holding the program as NAME, memdisk and `others`."""
    tree = os.path.join(folder, "tree")
    os.makedirs(tree)
    shutil.copy(program, os.path.join(tree, NAME))
    for other in (MEMDISK,) + others:
        shutil.copy(other, tree)
    return tree


def syslinux_config(entry):
    """SYSLINUX's configuration (ISOLINUX's and PXELINUX's alike): the entry, booted at
    once."""
    return f"DEFAULT whichcpu\nPROMPT 0\nLABEL whichcpu\n  {SYSLINUX_ENTRIES[entry]}\n"


def packaged_grub_entry(tree, name, installed_name, root_device="", boot_device=""):
    """The menu entry that the boot package's /etc/grub.d script prints, run as
    grub-mkconfig runs it, on its library, with the program (`name` in `tree`) installed
    in a /boot of its own, a file system as a /boot partition is (a tmpfs in a mount
    namespace): its path in the entry is then where the medium holds it, at the root.
    The program is moved there under the name the package gives it. grub-mkconfig
    names the devices of the root file system and of /boot's (GRUB_DEVICE,
    GRUB_DEVICE_BOOT; none where GRUB finds the program on its own medium)."""
    os.replace(os.path.join(tree, name), os.path.join(tree, installed_name))
    namespace = ["unshare", "--mount"] + (["--map-root-user"] if os.geteuid() else [])
    install = 'mount -t tmpfs boot /boot && cp "$1" /boot/ && exec "$2"'
    return subprocess.run(namespace + ["sh", "-c", install, "sh", os.path.join(tree, installed_name), PACKAGED_GRUB_SCRIPT],
                          env=dict(os.environ, pkgdatadir=GRUB_MKCONFIG_LIB, GRUB_DEVICE=root_device,
                                   GRUB_DEVICE_BOOT=boot_device), check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()


# The file systems of a system whose /boot is a partition of its own, each a hard disk
# of the machine (FAT, which grub-probe reads in an image as it reads a device), told
# apart by their serial numbers: the root file system, without the programs, and /boot.
ROOT_SERIAL, BOOT_SERIAL = "11112222", "33334444"


def separate_boot(tree, folder, installed_name):
    """The root file system and /boot of such a system, the program (in `tree`) moved
    to /boot's under the name the package gives it: the menu entry that the package's
    script prints there, and the qemu options that give the machine both disks."""
    disks = {}
    for name, serial in (("root", ROOT_SERIAL), ("boot", BOOT_SERIAL)):
        disks[name] = os.path.join(folder, f"{name}.img")
        run("mformat", "-C", "-i", disks[name], "-T", "8192", "-N", serial, "::")
    entry = packaged_grub_entry(tree, NAME, installed_name, disks["root"], disks["boot"])
    run("mcopy", "-i", disks["boot"], os.path.join(tree, installed_name), "::")
    os.remove(os.path.join(tree, installed_name))  # nowhere but on /boot
    options = []
    for unit, (name, disk) in enumerate(disks.items()):
        options += ["-drive", f"if=none,id={name},format=raw,snapshot=on,file={disk}",
                    "-device", f"ide-hd,drive={name},bus=ide.1,unit={unit}"]
    return entry, options


# Where the entry does not boot, GRUB falls back to an entry that keeps its errors on
# the screen; first in the menu, as GRUB 2.06 takes a fallback by its number alone.
DID_NOT_BOOT_LINE = "GRUB: the entry did not boot, or came back"
DID_NOT_BOOT = f'menuentry "did not boot" {{\n  echo "{DID_NOT_BOOT_LINE}"\n  sleep 3600\n}}\n'


def write_grub_config(folder, entries):
    """GRUB's grub.cfg in `folder`, which boots the first of `entries` at once."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "grub.cfg"), "w") as config:
        config.write(f"set timeout=0\nset default=1\nset fallback=0\n{DID_NOT_BOOT}{entries}")


def grub_iso(platform, tree, folder, entries):
    """A grub-mkrescue ISO for `platform` (bios, x64) of `tree`, whose grub.cfg boots the
    first of `entries` at once."""
    write_grub_config(os.path.join(tree, "boot/grub"), entries)
    iso = os.path.join(folder, "grub.iso")
    run("grub-mkrescue", "-d", GRUB[platform], "--locales=", "--fonts=", "--themes=", "-o", iso, tree)
    return iso


def menu_entry(lines):
    return f"menuentry whichcpu {{\n  {lines}\n}}\n"


def loader_medium(loader, entry, program, folder, web_port=None):
    """How bios-run boots `program` through `loader`'s `entry`: the kind of medium
    (bios-run's --from), the file it boots, and the qemu options it adds."""
    if loader == "grub":
        tree = tree_with(folder, program)
        installed_name, disks = build_description.installed_name("bios-boot-program", None), []
        if entry == "packaged":
            entries = packaged_grub_entry(tree, NAME, installed_name)
        elif entry == "packaged-boot-partition":
            entries, disks = separate_boot(tree, folder, installed_name)
        else:
            entries = menu_entry(ENTRIES["grub"][entry])
        return "cdrom", grub_iso("bios", tree, folder, entries), disks
    if loader == "syslinux":
        image = os.path.join(folder, "syslinux.img")
        run("mformat", "-C", "-i", image, "-f", "1440", "::")  # a 1.44 MB floppy
        run("syslinux", "--install", image)
        tree = tree_with(folder, program)
        with open(os.path.join(tree, "syslinux.cfg"), "w") as config:
            config.write(syslinux_config(entry))
        run("mcopy", "-i", image, *[os.path.join(tree, name) for name in sorted(os.listdir(tree))], "::")
        return "floppy", image, []
    if loader == "isolinux":
        tree = tree_with(folder, program, ISOLINUX, os.path.join(SYSLINUX_MODULES, "ldlinux.c32"))
        with open(os.path.join(tree, "isolinux.cfg"), "w") as config:
            config.write(syslinux_config(entry))
        iso = os.path.join(folder, "isolinux.iso")
        run("xorriso", "-as", "mkisofs", "-o", iso, "-b", "isolinux.bin", "-c", "boot.cat", "-no-emul-boot",
            "-boot-load-size", "4", "-boot-info-table", tree)
        return "cdrom", iso, []
    if loader == "pxelinux":
        tree = tree_with(folder, program, PXELINUX, os.path.join(SYSLINUX_MODULES, "ldlinux.c32"))
        os.makedirs(os.path.join(tree, "pxelinux.cfg"))
        with open(os.path.join(tree, "pxelinux.cfg/default"), "w") as config:
            config.write(syslinux_config(entry))
        return "network", os.path.join(tree, "pxelinux.0"), []
    # iPXE from qemu -kernel, with its script on the command line: the program from
    # qemu's TFTP server, or a SAN disk from the web server on 127.0.0.1:`web_port`
    # that serves the program's folder (guestfwd reaches it from a restricted network).
    network = USER_NETWORK
    if entry == "kernel":
        network += f",tftp={tree_with(folder, program)}"
        script = ENTRIES["ipxe"]["kernel"]
    else:
        network += f",guestfwd=tcp:{WEB_SERVER}:80-tcp:127.0.0.1:{web_port}"
        script = f"sanboot http://{WEB_SERVER}/{os.path.basename(program)}"
    return "kernel", IPXE, ["-append", f"dhcp && {script}", "-netdev", network, "-device", "e1000,netdev=net"]


def uefi_loader_medium(entry, program, boot_name, folder, through_shim=False):
    """How uefi-run boots the x64 UEFI `program` (whose name on removable media is
    `boot_name`) through GRUB's `entry`: the kind of medium (uefi-run's --from) and its
    file. A grub-mkrescue ISO; `through_shim`, a FAT folder as a PC under Secure Boot
    starts GRUB: Debian's shim as the boot program, MokManager, and Debian's signed
    GRUB as shim's second stage, its grub.cfg beside it (where its image looks, $cmdpath,
    when the medium has no /boot/grub of Debian's)."""
    tree = os.path.join(folder, "tree")
    os.makedirs(tree)
    shutil.copy(program, os.path.join(tree, UEFI_NAME))
    entries = packaged_grub_entry(tree, UEFI_NAME, build_description.installed_name("uefi-application", boot_name)) \
        if entry == "packaged" else menu_entry(UEFI_ENTRIES[entry])
    if not through_shim:
        return "cdrom", grub_iso("x64", tree, folder, entries)
    boot = os.path.join(tree, "EFI/BOOT")
    write_grub_config(boot, entries)
    files = shim.BOOT_FILES[boot_name]
    shutil.copy(SIGNED_GRUB, os.path.join(boot, files.second_stage))
    for name, debian_file in files.debian.items():
        shutil.copy(shim.located(debian_file)[0], os.path.join(boot, name))
    return "folder", tree
