#!/usr/bin/env python3
"""An S3-compatible server for tests: moto's, on 127.0.0.1, that checks every signature.

usage: s3_server.py PORT_FILE ACCESS_KEY_ID SECRET BUCKET...

One user holds the given key and may do everything in S3; the buckets are made before the
first request. The chosen port is written to PORT_FILE once the socket listens. Runs until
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
    from moto.iam import access_control
    from moto.iam.models import iam_backends
    from moto.s3.models import s3_backends
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server
except ImportError as e:  # the caller tells the test to skip with this line
    print(f"s3_server: moto cannot be imported: {e}", file=sys.stderr)
    sys.exit(77)

# moto checks a signature against the query as it decoded it ("prefix=a/b"), where AWS signs
# the query as sent ("prefix=a%2Fb"): every correct request with an escaped value would fail.
# The check is given the query as it came.
_raw = threading.local()
_init = access_control.IAMRequestBase.__init__


def _init_with_raw_query(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    query = getattr(_raw, "query", "")
    self._path = self._path.partition("?")[0] + ("?" + query if query else "")


access_control.IAMRequestBase.__init__ = _init_with_raw_query


def keep_raw_query(app):
    def wrapped(environ, start_response):
        _raw.query = environ.get("QUERY_STRING", "")
        return app(environ, start_response)

    return wrapped


POLICY = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}'


def main() -> int:
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    port_file, key_id, secret, buckets = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    iam = iam_backends[DEFAULT_ACCOUNT_ID]["aws"]
    iam.create_user("us-east-1", "publisher")
    iam.put_user_policy("publisher", "s3-all", POLICY)
    key = iam.create_access_key("publisher")
    # The test chooses the key: rename the generated one.
    del iam.access_keys[key.physical_resource_id]
    key.access_key_id = key_id
    key.secret_access_key = secret
    iam.access_keys[key_id] = key
    s3 = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    for b in buckets:
        s3.create_bucket(b, "us-east-1")

    server = make_server("127.0.0.1", 0, keep_raw_query(DomainDispatcherApplication(create_backend_app)), threaded=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    tmp = port_file + ".part"
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.rename(tmp, port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
