#!/usr/bin/env python3
"""A storage service on loopback that speaks the part of the S3 API the
backup places use, written from the API's documented behaviour for tests.
Every request must carry a valid Signature Version 4 header; the check here
is its own signer, independent of the daemon's.

Usage: s3_peer.py ACCESS_KEY SECRET BUCKET [BUCKET...]; prints the port.

A test turns the peer hostile with an unsigned POST /_mode/<mode>:
  normal   the service as above (the start);
  stall    every later request is read up to its headers and then never
           answered, its connection held open;
  loop     a listing always says more follows, with the same token;
  endless  a listing always says more follows, with a new token each time;
  notoken  a listing says more follows and gives no token;
  slow     an object's HEAD gives no length, and its GET sends it without
           one (chunked), 2 KiB every tenth of a second, steadily.
"""
import datetime
import hashlib
import hmac
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

ACCESS, SECRET = sys.argv[1], sys.argv[2]
LOCK = threading.Lock()
BUCKETS = {b: {} for b in sys.argv[3:]}  # bucket -> key -> (data, mtime, etag)
UPLOADS = {}  # upload id -> {"bucket", "key", "parts": {n: data}}
MODE = ["normal"]
MODES = ("normal", "stall", "loop", "endless", "notoken", "slow")
LISTING_MODES = ("loop", "endless", "notoken")
PAGES = [0]  # listing pages answered in a hostile mode
NEVER = threading.Event()


def enc(s, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(s, safe=safe)


def signature_ok(h, data):
    auth = h.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "AccessDenied"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    cred = fields.get("Credential", "").split("/")
    if len(cred) != 5 or cred[0] != ACCESS:
        return "InvalidAccessKeyId"
    day, region, service, term = cred[1:]
    amz_date = h.headers.get("x-amz-date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return "AccessDenied"
    if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 900 or amz_date[:8] != day:
        return "RequestTimeTooSkewed"
    signed = fields.get("SignedHeaders", "").split(";")
    if "host" not in signed:
        return "AccessDenied"
    url = urllib.parse.urlsplit(h.path)
    pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
    query = "&".join(f"{enc(k, False)}={enc(v, False)}" for k, v in sorted(pairs))
    path = enc(urllib.parse.unquote(url.path), True)
    headers = "".join(f"{n}:{' '.join((h.headers.get(n) or '').split())}\n" for n in signed)
    payload = h.headers.get("x-amz-content-sha256") or hashlib.sha256(data).hexdigest()
    canon = "\n".join([h.command, path, query, headers, ";".join(signed), payload])
    scope = f"{day}/{region}/{service}/{term}"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + SECRET).encode()
    for part in (day, region, service, term):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    want = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, fields.get("Signature", "")):
        sys.stderr.write("s3 peer: signature does not match; canonical request:\n" + canon + "\n")
        return "SignatureDoesNotMatch"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", ctype="application/xml", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code):
        self.reply(status, f"<?xml version=\"1.0\"?><Error><Code>{code}</Code><Message>{code}</Message></Error>".encode())

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = urllib.parse.unquote(url.path).lstrip("/").split("/", 1)
        return parts[0], (parts[1] if len(parts) > 1 else ""), q

    def list_uploads(self, bucket, q):
        """ListMultipartUploads: the uploads begun and neither completed nor
        aborted, by key and then upload id, after key-marker (and, for that
        key, after upload-id-marker), at most max-uploads of them (2 unless
        asked for fewer, so that paging is exercised)."""
        prefix, key_marker, id_marker = q.get("prefix", ""), q.get("key-marker", ""), q.get("upload-id-marker", "")
        try:
            most = max(1, min(2, int(q.get("max-uploads") or 1000)))
        except ValueError:
            return self.error(400, "InvalidArgument")
        ups = sorted((u["key"], i) for i, u in UPLOADS.items() if u["bucket"] == bucket and u["key"].startswith(prefix))
        if key_marker:
            ups = [(k, i) for k, i in ups if k > key_marker or (id_marker and k == key_marker and i > id_marker)]
        page, more = ups[:most], len(ups) > most
        items = "".join(f"<Upload><Key>{escape(k)}</Key><UploadId>{i}</UploadId>"
                        f"<Initiated>{UPLOADS[i]['initiated']}</Initiated><StorageClass>STANDARD</StorageClass></Upload>"
                        for k, i in page)
        tail = (f"<NextKeyMarker>{escape(page[-1][0])}</NextKeyMarker><NextUploadIdMarker>{page[-1][1]}"
                f"</NextUploadIdMarker>") if more else ""
        body = (f"<ListMultipartUploadsResult><Bucket>{escape(bucket)}</Bucket><KeyMarker>{escape(key_marker)}</KeyMarker>"
                f"<UploadIdMarker>{escape(id_marker)}</UploadIdMarker><Prefix>{escape(prefix)}</Prefix>"
                f"<MaxUploads>{most}</MaxUploads><IsTruncated>{'true' if more else 'false'}</IsTruncated>{tail}{items}"
                f"</ListMultipartUploadsResult>")
        return self.reply(200, body.encode())

    def hostile_page(self):
        """A listing page of the hostile modes: one object, and more to come."""
        PAGES[0] += 1
        tail = {"loop": "<NextContinuationToken>again</NextContinuationToken>",
                "endless": f"<NextContinuationToken>t{PAGES[0]}</NextContinuationToken>",
                "notoken": ""}[MODE[0]]
        item = (f"<Contents><Key>{escape('x' + str(PAGES[0]))}</Key><Size>1</Size>"
                "<LastModified>2026-03-01T00:00:00.000Z</LastModified></Contents>")
        return self.reply(200, f"<ListBucketResult><IsTruncated>true</IsTruncated>{item}{tail}</ListBucketResult>".encode())

    def slow(self, obj):
        """An object in the slow mode: no length in either answer, and its
        bytes at a steady pace, outside the lock."""
        data, _, etag = obj
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        if self.command == "HEAD":
            self.end_headers()
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for i in range(0, len(data), 2048):
                chunk = data[i:i + 2048]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
                time.sleep(0.1)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_mode/"):
            mode = url.path[len("/_mode/"):]
            if mode not in MODES:
                return self.error(400, "InvalidArgument")
            with LOCK:
                MODE[0] = mode
            return self.reply(204)
        if url.path == "/_pages":
            return self.reply(200, str(PAGES[0]).encode(), "text/plain")
        if MODE[0] == "stall":
            # Accepted, read, and never answered: the connection stays open
            # until the peer ends.
            NEVER.wait()
            return
        data = self.body() if self.command in ("PUT", "POST") else b""
        bad = signature_ok(self, data)
        if bad:
            return self.error(403, bad)
        bucket, key, q = self.route()
        if MODE[0] == "slow" and key and self.command in ("GET", "HEAD") and "uploadId" not in q:
            with LOCK:
                obj = BUCKETS.get(bucket, {}).get(key)
            if obj is not None:
                return self.slow(obj)
        with LOCK:
            if bucket not in BUCKETS:
                return self.error(404, "NoSuchBucket")
            objs = BUCKETS[bucket]
            m = self.command
            if not key:
                if m == "HEAD":
                    return self.reply(200)
                if m == "GET" and "uploads" in q:
                    return self.list_uploads(bucket, q)
                if m == "GET" and q.get("list-type") == "2" and MODE[0] in LISTING_MODES:
                    return self.hostile_page()
                if m == "GET" and q.get("list-type") == "2":
                    prefix = q.get("prefix", "")
                    keys = sorted(k for k in objs if k.startswith(prefix))
                    start = int(q.get("continuation-token") or 0)
                    page = keys[start:start + 2]  # small pages so paging is exercised
                    more = start + 2 < len(keys)
                    items = "".join(
                        f"<Contents><Key>{escape(k)}</Key><Size>{len(objs[k][0])}</Size>"
                        f"<LastModified>{objs[k][1]}</LastModified><ETag>{objs[k][2]}</ETag></Contents>" for k in page)
                    tail = f"<NextContinuationToken>{start + 2}</NextContinuationToken>" if more else ""
                    return self.reply(200, (f"<ListBucketResult><IsTruncated>{'true' if more else 'false'}"
                                            f"</IsTruncated>{items}{tail}</ListBucketResult>").encode())
                return self.error(400, "InvalidRequest")
            now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            if m == "POST" and "uploads" in q:
                uid = uuid.uuid4().hex
                UPLOADS[uid] = {"bucket": bucket, "key": key, "parts": {}, "initiated": now}
                return self.reply(200, f"<InitiateMultipartUploadResult><UploadId>{uid}</UploadId></InitiateMultipartUploadResult>".encode())
            if "uploadId" in q:
                u = UPLOADS.get(q["uploadId"])
                if not u or u["key"] != key:
                    return self.error(404, "NoSuchUpload")
                if m == "PUT":
                    etag = '"' + hashlib.md5(data).hexdigest() + '"'
                    u["parts"][int(q["partNumber"])] = data
                    return self.reply(200, extra={"ETag": etag})
                if m == "DELETE":
                    del UPLOADS[q["uploadId"]]
                    return self.reply(204)
                if m == "POST":
                    text = data.decode()
                    nums = [int(x.split("</PartNumber>")[0]) for x in text.split("<PartNumber>")[1:]]
                    tags = [x.split("</ETag>")[0] for x in text.split("<ETag>")[1:]]
                    if not nums or nums != sorted(nums) or len(tags) != len(nums):
                        return self.error(400, "InvalidPartOrder")
                    for n, t in zip(nums, tags):
                        p = u["parts"].get(n)
                        if p is None or t != '"' + hashlib.md5(p).hexdigest() + '"':
                            return self.error(400, "InvalidPart")
                    # Every part but the last must be at least 5 MiB.
                    if any(len(u["parts"][n]) < 5 << 20 for n in nums[:-1]):
                        return self.error(400, "EntityTooSmall")
                    whole = b"".join(u["parts"][n] for n in nums)
                    objs[key] = (whole, now, '"' + hashlib.md5(whole).hexdigest() + '-%d"' % len(nums))
                    del UPLOADS[q["uploadId"]]
                    return self.reply(200, b"<CompleteMultipartUploadResult/>")
            if m == "PUT":
                objs[key] = (data, now, '"' + hashlib.md5(data).hexdigest() + '"')
                return self.reply(200, extra={"ETag": objs[key][2]})
            if m in ("GET", "HEAD"):
                if key not in objs:
                    return self.error(404, "NoSuchKey")
                return self.reply(200, objs[key][0], "application/octet-stream", {"ETag": objs[key][2]})
            if m == "DELETE":
                objs.pop(key, None)
                return self.reply(204)
        return self.error(400, "InvalidRequest")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
