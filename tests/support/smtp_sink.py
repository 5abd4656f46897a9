#!/usr/bin/python3
"""A loopback SMTP server for the mail report tests, built on aiosmtpd.

Prints "READY <port>" once it listens on 127.0.0.1, then records what it receives in the
output folder until it gets SIGTERM: msg<N>.eml (the message as received, dot-unstuffed),
msg<N>.env (FROM, RCPT and TLS lines) and auth.txt (mechanism, login, password, TLS).
--no-ehlo answers EHLO with 502, --reject-rcpt refuses every recipient.
"""
import argparse
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--out", required=True)
parser.add_argument("--reject-rcpt", action="store_true")
parser.add_argument("--auth", action="store_true")
parser.add_argument("--no-ehlo", action="store_true")
parser.add_argument("--tls-cert")
parser.add_argument("--tls-key")
args = parser.parse_args()

lock = threading.Lock()
count = [0]


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.reject_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with lock:
            n = count[0]
            count[0] += 1
            with open("%s/msg%d.eml" % (args.out, n), "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open("%s/msg%d.env" % (args.out, n), "w") as f:
                f.write("FROM %s\n" % envelope.mail_from)
                for r in envelope.rcpt_tos:
                    f.write("RCPT %s\n" % r)
                f.write("TLS %d\n" % (session.ssl is not None))
        return "250 Message accepted"


class OldServerHandler(Handler):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        return ["502 5.5.1 EHLO not implemented"]


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    with lock:
        with open("%s/auth.txt" % args.out, "a") as f:
            f.write("%s\t%s\t%s\t%d\n" % (mechanism, login, password, session.ssl is not None))
    ok = login == "reporter" and password == "s3cret pass"
    return AuthResult(success=ok, handled=False)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


kwargs = {}
if args.auth:
    kwargs.update(authenticator=authenticator, auth_require_tls=False)
if args.tls_cert:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    kwargs.update(tls_context=context)

port = free_port()
controller = Controller(OldServerHandler() if args.no_ehlo else Handler(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
print("READY %d" % port, flush=True)
while not stop.wait(0.2):
    pass
controller.stop()
sys.exit(0)
