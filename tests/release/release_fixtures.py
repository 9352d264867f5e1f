"""The release test's own services and keys, each throwaway and for one run: a
time-stamping authority and a container registry on 127.0.0.1, a code-signing key in a
file and in a token, and an OpenPGP key."""
import http.server
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.request

from packing import self_signed_certificate
from tools import free_port, run, succeed


class TimeStampingAuthority:
    """A throwaway RFC 3161 time-stamping authority on 127.0.0.1: `openssl ts -reply`
    behind HTTP, with a certificate of its own (`certificate`); `url` is its address."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.certificate, key = self_signed_certificate(folder, "whichcpu test time stamps",
                                                        "extendedKeyUsage=critical,timeStamping")
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as text:
            text.write(f"[tsa]\ndefault_tsa = here\n[here]\nserial = {folder}/serial\nsigner_cert = {self.certificate}\n"
                       f"signer_key = {key}\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.0.1\n"
                       "digests = sha256, sha384, sha512\naccuracy = secs:1\ness_cert_id_alg = sha256\n")
        with open(os.path.join(folder, "serial"), "w") as text:
            text.write("01\n")
        authority = self
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with lock, tempfile.TemporaryDirectory(dir=authority.folder) as work:
                    with open(os.path.join(work, "query"), "wb") as out:
                        out.write(query)
                    reply = run(["openssl", "ts", "-reply", "-config", authority.config, "-queryfile",
                                 os.path.join(work, "query"), "-out", os.path.join(work, "reply")])
                    body = open(os.path.join(work, "reply"), "rb").read() if reply.returncode == 0 else b""
                self.send_response(200 if body else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Registry:
    """A container registry (the reference registry, Debian's docker-registry) on
    127.0.0.1, storing in `folder`; `address` is its host and port."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.address = f"127.0.0.1:{free_port()}"
        config = os.path.join(folder, "config.yml")
        with open(config, "w") as text:
            text.write(f"version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: {folder}/store\n"
                       f"http:\n  addr: {self.address}\n")
        self.process = subprocess.Popen(["docker-registry", "serve", config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"http://{self.address}/v2/", timeout=5):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise AssertionError(f"the registry did not answer on {self.address}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def authenticode_key(folder):
    """A new self-signed code-signing certificate and its RSA key, as a PEM file and in a
    SoftHSM token of its own: the certificate's path, the key's path, the key's PKCS#11
    URI and the SoftHSM configuration that holds the token."""
    os.makedirs(os.path.join(folder, "tokens"))
    certificate, key = self_signed_certificate(folder, "whichcpu test code signing", "extendedKeyUsage=codeSigning",
                                               "keyUsage=digitalSignature")
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as text:
        text.write(f"directories.tokendir = {folder}/tokens\n")
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    succeed(["softhsm2-util", "--init-token", "--free", "--label", "whichcpu", "--pin", "1234", "--so-pin", "0000"],
            env=env)
    succeed(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", key + ".pk8"])
    succeed(["softhsm2-util", "--import", key + ".pk8", "--token", "whichcpu", "--label", "signing", "--id", "01",
             "--pin", "1234"], env=env)
    return certificate, key, "pkcs11:token=whichcpu;object=signing;type=private;pin-value=1234", conf


def openpgp_key(gnupg_home):
    """A new ed25519 signing key without a passphrase in a GNUPGHOME of its own, made
    at a time long past; the folder and the key's fingerprint."""
    os.makedirs(gnupg_home, mode=0o700)
    env = dict(os.environ, GNUPGHOME=gnupg_home)
    succeed(["gpg", "--batch", "--passphrase", "", "--faked-system-time", "1000000000!", "--quick-gen-key",
             f"whichcpu {os.path.basename(gnupg_home)} <test@whichcpu.invalid>", "ed25519", "sign", "never"],
            env=env)
    listing = succeed(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env).decode()
    return gnupg_home, re.search(r"(?m)^fpr:+([0-9A-F]{40}):", listing)[1]
