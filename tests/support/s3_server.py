#!/usr/bin/env python3
"""An S3-compatible server for tests: moto's, on 127.0.0.1, that checks every signature.

usage: s3_server.py [--public-read] [--no-conditional-writes] PORT_FILE ACCESS_KEY_ID SECRET BUCKET...

One user holds the given key and may do everything in S3; a second one, whose key is the
first's with "R" last (the secret likewise), may only list and read. The buckets are made
before the first request. With --public-read anyone may read the objects unsigned (GET and HEAD; the
setting of a bucket a CDN reads without credentials), as a bucket policy grants it. With
--no-conditional-writes a PUT with If-None-Match is refused as NotImplemented, as by stores
that have no conditional writes. The chosen port is written to PORT_FILE once the socket listens. Runs until
it is ended with SIGTERM.
"""
import os
import signal
import sys
import threading

# Read by moto's settings at import: no request goes unchecked.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "0"
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

try:
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.core.authorization import ActionAuthenticatorMixin
    from moto.iam import access_control
    from moto.s3.exceptions import MalformedXML, S3AccessDeniedError, S3ClientError
    from moto.s3.responses import S3Response
    from moto.iam.models import iam_backends
    from moto.s3.models import s3_backends
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server
except ImportError as e:  # the caller tells the test to skip with this line
    print(f"s3_server: moto cannot be imported: {e}", file=sys.stderr)
    sys.exit(77)

# moto checks a signature against the path and query as it decoded them ("prefix=a/b", a UTF-8
# name read as Latin-1), where AWS signs them as sent ("prefix=a%2Fb", "%C3%BC"): correct
# requests for such names would fail. The check is given the request's target as it came.
_raw = threading.local()
_init = access_control.IAMRequestBase.__init__


def _init_with_raw_query(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    target = getattr(_raw, "target", "")
    if target:
        self._path = target


access_control.IAMRequestBase.__init__ = _init_with_raw_query


# AWS refuses a DeleteObjects of more than 1,000 names; moto would take any number.
_delete_keys = S3Response._bucket_response_delete_keys


def _delete_at_most_1000(self, *args, **kwargs):
    if self.body and self.body.count(b"<Object>") > 1000:
        raise MalformedXML()
    return _delete_keys(self, *args, **kwargs)


S3Response._bucket_response_delete_keys = _delete_at_most_1000

_put_object = S3Response.put_object


def _put_without_conditions(self, *args, **kwargs):
    if self.headers.get("If-None-Match"):
        raise S3ClientError("NotImplemented", "A header you provided implies functionality that is not implemented")
    return _put_object(self, *args, **kwargs)


_authorize = ActionAuthenticatorMixin._authenticate_and_authorize_action


def _authorize_public_reads(self, *args, **kwargs):
    if "Authorization" not in self.headers:
        if self.method in ("GET", "HEAD") and "?" not in self.uri:
            return None
        raise S3AccessDeniedError()
    return _authorize(self, *args, **kwargs)


def public_policy(bucket):
    return (
        '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",'
        f'"Action":"s3:GetObject","Resource":"arn:aws:s3:::{bucket}/*"}}]}}'
    )


def keep_raw_target(app):
    def wrapped(environ, start_response):
        _raw.target = environ.get("RAW_URI") or environ.get("REQUEST_URI") or ""
        return app(environ, start_response)

    return wrapped


POLICY = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}'
READ_POLICY = (
    '{"Version":"2012-10-17","Statement":[{"Effect":"Allow",'
    '"Action":["s3:ListBucket","s3:GetObject"],"Resource":"*"}]}'
)


def add_user(iam, name, policy, key_id, secret):
    iam.create_user("us-east-1", name)
    iam.put_user_policy(name, "s3", policy)
    key = iam.create_access_key(name)
    # The test chooses the key: rename the generated one.
    del iam.access_keys[key.physical_resource_id]
    key.access_key_id = key_id
    key.secret_access_key = secret
    iam.access_keys[key_id] = key


def main() -> int:
    args = sys.argv[1:]
    public = "--public-read" in args
    if public:
        ActionAuthenticatorMixin._authenticate_and_authorize_action = _authorize_public_reads
    if "--no-conditional-writes" in args:
        S3Response.put_object = _put_without_conditions
    args = [a for a in args if a not in ("--public-read", "--no-conditional-writes")]
    if len(args) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    port_file, key_id, secret, buckets = args[0], args[1], args[2], args[3:]
    iam = iam_backends[DEFAULT_ACCOUNT_ID]["aws"]
    add_user(iam, "publisher", POLICY, key_id, secret)
    add_user(iam, "reader", READ_POLICY, key_id + "R", secret + "R")
    s3 = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    for b in buckets:
        s3.create_bucket(b, "us-east-1")
        if public:
            s3.put_bucket_policy(b, public_policy(b).encode())

    server = make_server("127.0.0.1", 0, keep_raw_target(DomainDispatcherApplication(create_backend_app)), threaded=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    tmp = port_file + ".part"
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.rename(tmp, port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
