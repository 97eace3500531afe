"""The client's side of HTTPS: the TLS layer, digest credentials, requests,
responses read piece by piece, and the WebM stream's own clock."""

import hashlib
import re
import secrets
import socket
import ssl
import threading

EBML_MAGIC = b"\x1a\x45\xdf\xa3"
CLUSTER_ID = b"\x1f\x43\xb6\x75"
USER_AGENT = "tarven-load/1"


TLS = ssl.create_default_context()


def trust(cert):
    """Trusts the certificate file cert, and no other, from now on."""
    global TLS
    TLS = ssl.create_default_context(cafile=cert)


def secure(sock):
    """The connected socket sock, with TLS over it (the handshake done)."""
    try:
        return TLS.wrap_socket(sock, server_hostname="127.0.0.1")
    except OSError:
        sock.close()
        raise


def connect(port, timeout):
    """A TLS connection to lighttpd on port."""
    return secure(socket.create_connection(("127.0.0.1", port), timeout=timeout))


class Auth:
    """SHA-256 digest credentials for lighttpd's mod_auth. A nonce is fetched once
    and reused with a rising nonce count until lighttpd refuses it."""

    def __init__(self, user, password, port):
        self.user, self.password, self.port = user, password, port
        self.lock = threading.Lock()
        self.challenge = None
        self.count = 0

    def header(self, uri, password=None):
        """The Authorization header for a GET of uri (with another password
        for a wrong one)."""
        password = self.password if password is None else password
        with self.lock:
            if self.challenge is None:
                self.challenge = fetch_challenge(self.port)
            self.count += 1
            count, c = self.count, self.challenge
        sha = lambda text: hashlib.sha256(text.encode()).hexdigest()
        ha1 = sha("%s:%s:%s" % (self.user, c["realm"], password))
        ha2 = sha("GET:" + uri)
        nc, cnonce = "%08x" % count, secrets.token_hex(8)
        response = sha("%s:%s:%s:%s:auth:%s" % (ha1, c["nonce"], nc, cnonce, ha2))
        fields = ['username="%s"' % self.user, 'realm="%s"' % c["realm"],
                  'nonce="%s"' % c["nonce"], 'uri="%s"' % uri, "algorithm=SHA-256",
                  "qop=auth", "nc=" + nc, 'cnonce="%s"' % cnonce, 'response="%s"' % response]
        if "opaque" in c:
            fields.append('opaque="%s"' % c["opaque"])
        return "Digest " + ", ".join(fields)

    def refused(self):
        """Forgets the nonce lighttpd refused; the next header fetches one."""
        with self.lock:
            self.challenge = None


def fetch_challenge(port):
    """The fields of lighttpd's digest challenge to a request without one."""
    sock = connect(port, 10)
    try:
        sock.sendall(request_bytes(port, "/stream", None))
        status, headers, _ = Reader(sock).head()
    finally:
        sock.close()
    value = headers.get("www-authenticate", "")
    if status != 401 or not value.startswith("Digest "):
        raise RuntimeError("no digest challenge from lighttpd (status %s)" % status)
    return dict(re.findall(r'(\w+)="?([^",]*)"?', value[len("Digest "):]))


def request_bytes(port, path, authorization):
    """A GET request for path that closes the connection after it."""
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\n" % (path, port, USER_AGENT)
    if authorization is not None:
        head += "Authorization: %s\r\n" % authorization
    return (head + "Connection: close\r\n\r\n").encode("latin-1")


class Reader:
    """An HTTP/1.1 response read from a socket: the head, then the body
    piece by piece, chunked or up to the close."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.chunked = False
        self.clean_end = False

    def fill(self):
        """Reads more of the response; EOFError at its end."""
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def head(self):
        """(status, headers, the body's first bytes)."""
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise ValueError("response head too long")
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        self.chunked = headers.get("transfer-encoding", "").lower() == "chunked"
        return status, headers, self.buf

    def pieces(self):
        """Yields the body's bytes as they come; EOFError when the
        connection ends before a chunked body does."""
        if not self.chunked:
            if self.buf:
                yield self.buf
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.clean_end = True
                    return
                yield data
        while True:
            while b"\r\n" not in self.buf:
                self.fill()
            size_line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                self.clean_end = True
                return
            while size > 0:
                if not self.buf:
                    self.fill()
                piece, self.buf = self.buf[:size], self.buf[size:]
                size -= len(piece)
                yield piece
            while len(self.buf) < 2:
                self.fill()
            self.buf = self.buf[2:]


class ClusterClock:
    """Follows the WebM cluster timecodes in a stream, to tell whether it
    keeps real time: the lead of the wall clock over the media time must
    not grow."""

    def __init__(self):
        self.tail = b""
        self.first_lead = None
        self.worst = 0.0

    def feed(self, data, since_first_byte):
        """Takes the next bytes of the stream, received this long after its first."""
        buf = self.tail + data
        at = buf.find(CLUSTER_ID)
        while at >= 0:
            timecode = cluster_timecode(buf, at + 4)
            if timecode is not None:
                lead = since_first_byte - timecode / 1000.0
                if self.first_lead is None:
                    self.first_lead = lead
                self.worst = max(self.worst, lead - self.first_lead)
            at = buf.find(CLUSTER_ID, at + 1)
        self.tail = buf[-24:]


def cluster_timecode(buf, at):
    """The Timecode element right after a cluster's size, or None."""
    if at >= len(buf):
        return None
    first = buf[at]
    size_len = 9 - first.bit_length() if first else 9
    at += size_len
    if size_len > 8 or at + 2 > len(buf) or buf[at] != 0xE7:
        return None
    length = buf[at + 1] & 0x7F
    if not 1 <= length <= 8 or buf[at + 1] & 0x80 == 0 or at + 2 + length > len(buf):
        return None
    return int.from_bytes(buf[at + 2:at + 2 + length], "big")
