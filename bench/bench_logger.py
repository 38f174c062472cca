"""The regex PII-masking log handler, side by side with the same handler
written in plain Python over re.

Run: .venv/bin/python bench/bench_logger.py [--quick]

Cases: 100,000 realistic log records (most without personal data, some with
each kind), 100,000 records that all carry personal data, and one
adversarial 40 KB line of address characters (re backtracks quadratically on
the e-mail pattern there). Prints, per case, the time of each and how many
times faster the native handler is (Python time / native time; below 1 it
prints how many times slower); the results of both are checked to be equal
first. The memory section runs 10^6 records through the
native handler and prints the process's resident memory before and after.
"""
import gc
import logging
import os
import random
import re
import sys

from vesk_core.logger.regex_pii_logger_handler import RegexLoggerHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import QUICK, compare  # noqa: E402

N = 20_000 if QUICK else 100_000


class PyRegexLoggerHandler(logging.Handler):
    """The same handler in plain Python, as a peer."""

    REGEX_KTP = re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])")
    REGEX_NPWP = re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)")
    REGEX_PHONE_NUMBER = [
        re.compile(r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"),
        re.compile(r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])"
                   r"\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"),
    ]
    REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")

    def __init__(self, pii_regex_process_enabled: bool = False):
        super().__init__()
        self.pii_regex_process_enabled = pii_regex_process_enabled

    def process_message_using_regex(self, message: str) -> str:
        message = self.mask_ktp_number(message)
        message = self.mask_npwp_number(message)
        message = self.mask_phone_number(message)
        return self.mask_email_address(message)

    def mask_ktp_number(self, ktp_number: str) -> str:
        for item in self.REGEX_KTP.findall(ktp_number):
            found = item[0]
            ktp_number = ktp_number.replace(found, found[:2] + "******" + found[-2:])
        return ktp_number

    def mask_npwp_number(self, npwp_number: str) -> str:
        for found in self.REGEX_NPWP.findall(npwp_number):
            npwp_number = npwp_number.replace(found, found[:2] + ".***.***." + found[-2:])
        return npwp_number

    def mask_phone_number(self, phone_number: str) -> str:
        for pattern in self.REGEX_PHONE_NUMBER:
            for found in pattern.findall(phone_number):
                phone_number = phone_number.replace(found, found[:4] + "******" + found[-4:])
        return phone_number

    def mask_email_address(self, email_address: str) -> str:
        for found in self.REGEX_EMAIL_ADDRESS.findall(email_address):
            email_address = email_address.replace(found, found[:2] + "******" + found[-2:])
        return email_address

    def emit(self, record):
        if not self.pii_regex_process_enabled:
            return
        record.msg = self.process_message_using_regex(record.getMessage())
        record.args = ()


# ---------------------------------------------------------------------------
# Log lines

rnd = random.Random(2024)
NAMES = ["alice", "budi", "citra", "dewi", "eko", "fajar", "gita", "hadi"]
WORDS = ["cache", "session", "worker", "scheduler", "gateway", "payment", "invoice", "profile"]


def ktp():
    return f"{rnd.randrange(10**7, 10**8)}{rnd.choice(['01', '15', '28', '31', '45', '70'])}{rnd.randrange(10**5, 10**6)}"


def npwp():
    d = lambda k: "".join(rnd.choice("0123456789") for _ in range(k))
    return f"{d(2)}.{d(3)}.{d(3)}.{d(1)}-{d(3)}.{d(3)}"


def phone():
    return rnd.choice([f"08{rnd.randint(11, 59)}{rnd.randrange(10**7, 10**8)}",
                       f"+62 8{rnd.randint(11, 59)}-{rnd.randrange(1000, 9999)}-{rnd.randrange(1000, 9999)}"])


def email():
    return f"{rnd.choice(NAMES)}.{rnd.randint(1, 99)}@{rnd.choice(['example.com', 'mail.co.id', 'corp.net'])}"


PLAIN = [
    lambda: ("GET /api/v1/users/%d 200 %dms", (rnd.randint(1, 10**6), rnd.randint(1, 900))),
    lambda: ("POST /api/v1/orders 201 in %.1f ms", (rnd.random() * 100,)),
    lambda: ("user %s logged in", (rnd.choice(NAMES),)),
    lambda: ("cache miss for key %s:%s", (rnd.choice(WORDS), rnd.choice(NAMES))),
    lambda: ("Connection pool recycled; %s idle", (rnd.choice(WORDS),)),
    lambda: ("Processing order %s for customer %s", (f"ORD-{rnd.randint(1, 99999)}", rnd.choice(NAMES))),
    lambda: ("Starting %s job", (rnd.choice(WORDS),)),
    lambda: ("request finished without errors", ()),
    lambda: ("%s heartbeat ok", (rnd.choice(WORDS),)),
    lambda: ("retrying %s after timeout", (rnd.choice(WORDS),)),
]
PII = [
    lambda: ("KTP %s verified for %s", (ktp(), rnd.choice(NAMES))),
    lambda: ("tax number %s registered", (npwp(),)),
    lambda: ("OTP sent to %s", (phone(),)),
    lambda: ("receipt mailed to %s", (email(),)),
    lambda: ("customer %s, phone %s, KTP %s", (email(), phone(), ktp())),
]


def realistic(n):
    # About one record in twelve carries personal data.
    return [rnd.choice(PII)() if rnd.random() < 1 / 12 else rnd.choice(PLAIN)() for _ in range(n)]


def all_pii(n):
    return [rnd.choice(PII)() for _ in range(n)]


def make_records(lines):
    return [logging.LogRecord("app", logging.INFO, __file__, 1, msg, args, None) for msg, args in lines]


def reset(records, lines):
    for r, (msg, args) in zip(records, lines):
        r.msg, r.args = msg, args


def batch(handler, records):
    """Every record through the handler once: the timed unit."""
    emit = handler.emit

    def run():
        for r in records:
            emit(r)

    return run


def compare_handlers(label, lines, rounds=3, digits=2):
    records = make_records(lines)
    native, python = batch(RegexLoggerHandler(True), records), batch(PyRegexLoggerHandler(True), records)

    def masked(run):
        # What one pass leaves in the records.
        reset(records, lines)
        run()
        return [r.msg for r in records]

    compare(label, python, native, probes=(lambda: masked(python), lambda: masked(native)),
            rounds=rounds, number=1, setup=lambda: reset(records, lines), digits=digits)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def main():
    compare_handlers(f"{N:,} realistic records", realistic(N))
    compare_handlers(f"{N:,} records all with personal data", all_pii(N))

    line = ("user input: " + "a" * 40_948)[:40 * 1024]
    # re backtracks for seconds on this line: few rounds.
    compare_handlers("one adversarial 40 KB line", [(line, ())], rounds=2, digits=0)

    # Memory over 10^6 records: a pool of records, refilled between rounds.
    total = 10**5 if QUICK else 10**6
    lines = realistic(10_000)
    records = make_records(lines)
    handler = RegexLoggerHandler(True)
    emit = handler.emit
    reset(records, lines)
    for r in records:
        emit(r)
    gc.collect()
    before = rss_kib()
    for _ in range(total // len(records)):
        reset(records, lines)
        for r in records:
            emit(r)
    gc.collect()
    after = rss_kib()
    print(f"memory over {total:,} records: resident {before} KiB before, {after} KiB after "
          f"({after - before:+d} KiB)")


if __name__ == "__main__":
    main()
