import inspect
import io
import logging
import re
import subprocess
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vesk_core.logger.regex_pii_logger_handler as mod
from vesk_core.logger.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler

KTP = r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])"
NPWP = r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"
PHONE_COMPACT = r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"
PHONE_SEPARATED = (r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])"
                   r"\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b")
EMAIL = r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"


class Reference:
    """The masking written plainly over re, as the handler is meant to behave."""

    REGEX_KTP = re.compile(KTP)
    REGEX_NPWP = re.compile(NPWP)
    REGEX_PHONE_NUMBER = [re.compile(PHONE_COMPACT), re.compile(PHONE_SEPARATED)]
    REGEX_EMAIL_ADDRESS = re.compile(EMAIL)

    def process_message_using_regex(self, message):
        message = self.mask_ktp_number(message)
        message = self.mask_npwp_number(message)
        message = self.mask_phone_number(message)
        return self.mask_email_address(message)

    def mask_ktp_number(self, text):
        for item in self.REGEX_KTP.findall(text):
            found = item[0]
            text = text.replace(found, found[:2] + "******" + found[-2:])
        return text

    def mask_npwp_number(self, text):
        for found in self.REGEX_NPWP.findall(text):
            text = text.replace(found, found[:2] + ".***.***." + found[-2:])
        return text

    def mask_phone_number(self, text):
        for pattern in self.REGEX_PHONE_NUMBER:
            for found in pattern.findall(text):
                text = text.replace(found, found[:4] + "******" + found[-4:])
        return text

    def mask_email_address(self, text):
        for found in self.REGEX_EMAIL_ADDRESS.findall(text):
            text = text.replace(found, found[:2] + "******" + found[-2:])
        return text


REF = Reference()
MASKS = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address",
         "process_message_using_regex"]


def record(msg, args=(), **kw):
    return logging.LogRecord("t", logging.INFO, __file__, 1, msg, args, kw.get("exc_info"))


# ---------------------------------------------------------------------------
# Surface


def test_package_loads_no_handler():
    code = (
        "import sys, vesk_core.logger as p\n"
        "assert p.__doc__ == 'Logger Modules.' and p.__file__.endswith('vesk_core/logger/__init__.py')\n"
        "assert [n for n in vars(p) if not n.startswith('__')] == []\n"
        "assert not [m for m in sys.modules if m.startswith('vesk_core.logger.')]\n"
        "import vesk_core.logger.regex_pii_logger_handler\n"
        "assert 'requests' not in sys.modules and 'vesk_core.logger.ner_pii_logger_handler' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_module_and_class_surface():
    assert [n for n in vars(mod) if not n.startswith("__")] == [
        "logging", "re", "RegexLoggerHandler", "init_regex_pii_logging_handler"]
    assert mod.__file__.endswith("vesk_core/logger/regex_pii_logger_handler.py")
    assert RegexLoggerHandler.__mro__ == (RegexLoggerHandler, logging.Handler, logging.Filterer, object)
    assert type(RegexLoggerHandler) is type and RegexLoggerHandler.__module__ == mod.__name__
    assert RegexLoggerHandler.REGEX_KTP == re.compile(KTP)
    assert RegexLoggerHandler.REGEX_NPWP == re.compile(NPWP)
    assert RegexLoggerHandler.REGEX_PHONE_NUMBER == [re.compile(PHONE_COMPACT), re.compile(PHONE_SEPARATED)]
    assert type(RegexLoggerHandler.REGEX_PHONE_NUMBER) is list
    assert RegexLoggerHandler.REGEX_EMAIL_ADDRESS == re.compile(EMAIL)
    for name in ("REGEX_KTP", "REGEX_NPWP", "REGEX_EMAIL_ADDRESS"):
        assert isinstance(getattr(RegexLoggerHandler, name), re.Pattern)
    own = [n for n in vars(RegexLoggerHandler) if not n.startswith("__") or n == "__init__"]
    assert own == ["REGEX_KTP", "REGEX_NPWP", "REGEX_PHONE_NUMBER", "REGEX_EMAIL_ADDRESS", "__init__",
                   *MASKS[-1:], *MASKS[:-1], "emit"]


def test_signatures():
    sig = lambda f: str(inspect.signature(f))
    assert sig(RegexLoggerHandler.__init__) == "(self, pii_regex_process_enabled: bool = False)"
    assert sig(RegexLoggerHandler.process_message_using_regex) == "(self, message: str) -> str"
    assert sig(RegexLoggerHandler.mask_ktp_number) == "(self, ktp_number: str) -> str"
    assert sig(RegexLoggerHandler.mask_npwp_number) == "(self, npwp_number: str) -> str"
    assert sig(RegexLoggerHandler.mask_phone_number) == "(self, phone_number: str) -> str"
    assert sig(RegexLoggerHandler.mask_email_address) == "(self, email_address: str) -> str"
    assert inspect.signature(RegexLoggerHandler.emit).parameters["record"].annotation is logging.LogRecord
    assert sig(init_regex_pii_logging_handler) == \
        "(logger_name: str, pii_regex_process_enabled: bool = False) -> None"


def test_construction():
    h = RegexLoggerHandler()
    assert h.pii_regex_process_enabled is False
    assert h.level == logging.NOTSET and h.formatter is None and h.filters == []
    assert RegexLoggerHandler(True).pii_regex_process_enabled is True
    assert RegexLoggerHandler(pii_regex_process_enabled=0).pii_regex_process_enabled == 0


# ---------------------------------------------------------------------------
# Masking


@pytest.mark.parametrize("text, expected", [
    ("no personal data here", "no personal data here"),
    ("ktp 3201234501010001.", "ktp 32******01."),
    ("ktp 3201234541010001 ok", "ktp 32******01 ok"),
    ("day 00: 3201234500010001", "day 00: 3201234500010001"),
    ("day 35: 3201234535010001", "day 35: 3201234535010001"),
    ("day 72: 3201234572010001", "day 72: 3201234572010001"),
    ("3201234501010001a", "3201234501010001a"),
    ("3201234501010001_", "32******01_"),
    ("x3201234501010001", "x32******01"),
    ("993201234501010001", "9932******01"),
    ("npwp 12.345.678.9-012.345", "npwp 12.***.***.45"),
    ("a12.345.678.9-012.345 z", "a12.***.***.45 z"),
    ("12.345.678.9-012.345x", "12.345.678.9-012.345x"),
    ("12.345.678.9-012.345_", "12.345.678.9-012.345_"),
    ("call 081234567890 now", "call 0812******7890 now"),
    ("call +6281234567890", "call +628******7890"),
    ("call 6281234567", "call 6281234567"),
    ("x081234567890", "x081234567890"),
    ("_081234567890", "_081234567890"),
    ("0812345678901234", "0812345678901234"),
    ("call 0812-3456-7890", "call 0812******7890"),
    ("call 0812 3456 7890", "call 0812******7890"),
    ("call 0812\n3456\n7890", "call 0812******7890"),
    ("call +62 812-3456-7890", "call +62 ******7890"),
    ("021-555-1234 office", "021-******1234 office"),
    ("mail john.doe@example.com", "mail jo******om"),
    ("a.b@c.co.id end", "a.******id end"),
    ("x@y.z", "x@y.z"),
    ("same 081234567890 and 081234567890", "same 0812******7890 and 0812******7890"),
    ("in token a081234567890 and alone 081234567890", "in token a0812******7890 and alone 0812******7890"),
    ("0812345678 then 08123456789", "0812******5678 then 0812******56789"),
    ("08123456789 then 0812345678", "0812******6789 then 0812******5678"),
    ("to ab@cd.com, xab@cd.com", "to ab******om, xab******om"),
    ("KTP 3201234501010001 NPWP 12.345.678.9-012.345 HP 081234567890 mail jo@ex.com",
     "KTP 32******01 NPWP 12.***.***.45 HP 0812******7890 mail jo******om"),
    ("\u0663\u0662.\u0663\u0664\u0665.\u0666\u0667\u0668.\u0669-\u0660\u0661\u0662.\u0663\u0664\u0665",
     "\u0663\u0662.***.***.\u0664\u0665"),
])
def test_masking(text, expected):
    h = RegexLoggerHandler(True)
    assert h.process_message_using_regex(text) == expected
    assert REF.process_message_using_regex(text) == expected


def test_mask_methods_each_mask_their_own_kind():
    h = RegexLoggerHandler()
    text = "3201234501010001 12.345.678.9-012.345 081234567890 jo@ex.com"
    assert h.mask_ktp_number(text) == "32******01 12.345.678.9-012.345 081234567890 jo@ex.com"
    assert h.mask_npwp_number(text) == "3201234501010001 12.***.***.45 081234567890 jo@ex.com"
    assert h.mask_phone_number(text) == "3201234501010001 12.345.678.9-012.345 0812******7890 jo@ex.com"
    assert h.mask_email_address(text) == "3201234501010001 12.345.678.9-012.345 081234567890 jo******om"


# ---------------------------------------------------------------------------
# Records


def test_switch_off_leaves_the_record_alone():
    h = RegexLoggerHandler()
    args = ("jo@ex.com",)
    r = record("mail %s", args)
    assert h.emit(r) is None
    assert r.msg == "mail %s" and r.args is args
    for off in (None, 0, "", []):
        h.pii_regex_process_enabled = off
        h.emit(r)
        assert r.args is args


def test_emit_rewrites_msg_and_args_only():
    h = RegexLoggerHandler(True)
    try:
        raise ValueError("jo@ex.com")
    except ValueError:
        exc = sys.exc_info()
    r = record("user %s phone %s n=%d", ("jo@ex.com", "081234567890", 3), exc_info=exc)
    r.stack_info = "stack jo@ex.com"
    before = dict(vars(r))
    h.emit(r)
    assert r.msg == "user jo******om phone 0812******7890 n=3" and r.args == ()
    after = dict(vars(r))
    for k in ("msg", "args"):
        before.pop(k), after.pop(k)
    assert after == before
    assert "jo@ex.com" in logging.Formatter().format(r)  # exception text stays as it was


@pytest.mark.parametrize("msg, args, expected", [
    ("plain", (), "plain"),
    (12345, (), "12345"),
    ({"mail": "jo@ex.com"}, (), "{'mail': 'jo******om'}"),
    ("%(who)s", ({"who": "jo@ex.com"},), "jo******om"),
    ("100%", (), "100%"),
    ("%s", (None,), "None"),
    ("\udcff jo@ex.com \U0001f600", (), "\udcff jo******om \U0001f600"),
])
def test_emit_formats_any_message(msg, args, expected):
    r = record(msg, args)
    RegexLoggerHandler(True).emit(r)
    assert r.msg == expected and r.args == ()
    assert r.getMessage() == expected


def test_format_error_leaves_emit_and_record():
    h = RegexLoggerHandler(True)
    r = record("%d", ("x",))
    with pytest.raises(TypeError):
        h.emit(r)
    assert r.msg == "%d" and r.args == ("x",)


def test_logger_chain_order():
    logger = logging.getLogger("test.regex.chain")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    before, after = io.StringIO(), io.StringIO()
    logger.addHandler(logging.StreamHandler(before))
    init_regex_pii_logging_handler("test.regex.chain", True)
    logger.addHandler(logging.StreamHandler(after))
    try:
        logger.info("user %s", "jo@ex.com")
        assert before.getvalue() == "user jo@ex.com\n"
        assert after.getvalue() == "user jo******om\n"
        with pytest.raises(TypeError):
            logger.info("%d", "x")
        assert after.getvalue() == "user jo******om\n"
    finally:
        logger.handlers.clear()


def test_init_adds_one_handler_per_call():
    logger = logging.getLogger("test.regex.init")
    try:
        assert init_regex_pii_logging_handler("test.regex.init") is None
        init_regex_pii_logging_handler("test.regex.init", True)
        hs = logger.handlers
        assert [type(h) for h in hs] == [RegexLoggerHandler] * 2
        assert [h.pii_regex_process_enabled for h in hs] == [False, True]
        assert logger.level == logging.NOTSET and logger.propagate
    finally:
        logger.handlers.clear()


# ---------------------------------------------------------------------------
# Replacements by subclasses, instances and records


class Spy:
    def __init__(self, pattern):
        self.pattern, self.calls = re.compile(pattern), []

    def findall(self, text):
        self.calls.append(text)
        return self.pattern.findall(text)


def test_replaced_patterns_use_their_own_findall():
    email = Spy(r"\w+@\w+")
    phone = Spy(r"\d{3}-\d{4}")

    class Sub(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = email
        REGEX_PHONE_NUMBER = [phone] + RegexLoggerHandler.REGEX_PHONE_NUMBER

    h = Sub(True)
    assert h.process_message_using_regex("x ab@cd, 555-1234") == "x ab******cd, 555-******1234"
    assert email.calls == ["x ab@cd, 555-******1234"] and phone.calls == ["x ab@cd, 555-1234"]
    # an instance attribute wins too, even on a line with no digit and no "@"
    h.REGEX_KTP = Spy(r"(k)(t)")
    assert h.process_message_using_regex("ktp") == "k******ktp"
    # a module pattern in another role is read as that role reads it
    h.REGEX_NPWP = RegexLoggerHandler.REGEX_EMAIL_ADDRESS
    assert h.mask_npwp_number("jo@ex.com") == "jo.***.***.om"
    # its matches may take in the points of the masks put in before them
    assert h.mask_npwp_number("xy@zz.qq@b.co .qq@b.co") == "xy.***.***.q.***.***.co .q.***.***.co"
    h.REGEX_KTP = RegexLoggerHandler.REGEX_EMAIL_ADDRESS
    assert h.mask_ktp_number("jo@ex.com") == "j******jo@ex.com"


def test_class_list_of_phone_patterns_is_read_at_each_call(monkeypatch):
    extra = Spy(r"kode-\d")
    monkeypatch.setattr(RegexLoggerHandler, "REGEX_PHONE_NUMBER", RegexLoggerHandler.REGEX_PHONE_NUMBER + [extra])
    h = RegexLoggerHandler(True)
    assert h.process_message_using_regex("kode-7") == "kode******de-7"
    assert h.process_message_using_regex("nothing") == "nothing" and extra.calls[-1] == "nothing"


def test_overridden_methods_are_called_through_the_instance():
    calls = []

    class Sub(RegexLoggerHandler):
        def mask_npwp_number(self, text):
            calls.append(text)
            return text.upper()

        def mask_email_address(self, text):
            return "<" + super().mask_email_address(text) + ">"

    h = Sub(True)
    assert h.process_message_using_regex("hi jo@ex.com") == "<HI JO******OM>"
    assert calls == ["hi jo@ex.com"]

    class Whole(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            return ("whole", message)

    r = record("a %s", ("b",))
    Whole(True).emit(r)
    assert r.msg == ("whole", "a b") and r.args == ()


def test_changes_after_earlier_records_are_seen(monkeypatch):
    class Sub(RegexLoggerHandler):
        pass

    h = Sub(True)

    def masked(text):
        r = record(text)
        h.emit(r)
        return r.msg

    assert masked("jo@ex.com x") == "jo******om x"
    h.mask_email_address = lambda text: text + "!"
    assert masked("jo@ex.com x") == "jo@ex.com x!"
    del h.mask_email_address
    assert masked("jo@ex.com x") == "jo******om x"
    monkeypatch.setattr(RegexLoggerHandler, "REGEX_EMAIL_ADDRESS", Spy(r"q"))
    assert masked("jo@ab.com q") == "jo@ab.com q******q"
    monkeypatch.undo()
    Sub.REGEX_PHONE_NUMBER = RegexLoggerHandler.REGEX_PHONE_NUMBER[:]
    assert masked("081234567890 y") == "0812******7890 y"
    Sub.REGEX_PHONE_NUMBER.append(Spy("y"))
    assert masked("081234567890 y") == "0812******7890 y******y"
    Sub.REGEX_PHONE_NUMBER = tuple(RegexLoggerHandler.REGEX_PHONE_NUMBER)
    assert masked("081234567890 y") == "0812******7890 y"
    Sub.process_message_using_regex = lambda self, m: m.upper()
    assert masked("jo@ex.com") == "JO@EX.COM"
    del Sub.process_message_using_regex
    Sub.__getattribute__ = lambda self, name: (
        (lambda text: "got") if name == "mask_ktp_number" else object.__getattribute__(self, name))
    assert masked("a 1") == "got"
    h.__dict__ = {"pii_regex_process_enabled": True, "REGEX_NPWP": Spy("a"), "level": 0, "filters": []}
    del Sub.__getattribute__
    assert masked("a 1") == "a.***.***.a 1"


@pytest.mark.parametrize("change, expected", [
    (lambda cls: setattr(cls, "REGEX_EMAIL_ADDRESS", re.compile("zz")), "a@bb.cc zz******zz"),
    (lambda cls: setattr(cls, "mask_email_address", lambda self, text: text.upper()), "A@BB.CC ZZ"),
], ids=["pattern", "method"])
def test_changes_made_while_a_message_is_masked_are_seen(change, expected):
    def handler():
        class Sub(RegexLoggerHandler):
            pass

        class Changing:
            """A phone pattern whose findall changes the handler's class."""

            def findall(self, text):
                change(Sub)
                return []

        Sub.REGEX_PHONE_NUMBER = RegexLoggerHandler.REGEX_PHONE_NUMBER + [Changing()]
        return Sub(True)

    assert handler().process_message_using_regex("a@bb.cc zz") == expected
    r = record("a@bb.cc %s", ("zz",))
    handler().emit(r)
    assert r.msg == expected


def test_record_subclass_get_message_is_called():
    class Rec(logging.LogRecord):
        def getMessage(self):
            return "custom jo@ex.com"

    r = Rec("t", logging.INFO, __file__, 1, "ignored", (), None)
    RegexLoggerHandler(True).emit(r)
    assert r.msg == "custom jo******om"
    r = record("x")
    r.getMessage = types.MethodType(lambda self: "instance 081234567890", r)
    RegexLoggerHandler(True).emit(r)
    assert r.msg == "instance 0812******7890"


class Text(str):
    def replace(self, old, new, count=-1):
        return Text(str.replace(self, old, "[" + new + "]", count))


@pytest.mark.parametrize("name", MASKS)
def test_str_subclass_and_bad_text_follow_python(name):
    h, text = RegexLoggerHandler(), Text("ab jo@ex.com 081234567890 3201234501010001")
    assert getattr(h, name)(text) == getattr(REF, name)(text)
    for bad in (None, 5, b"jo@ex.com", ["a"]):
        with pytest.raises(TypeError) as expected:
            getattr(REF, name)(bad)
        with pytest.raises(TypeError) as got:
            getattr(h, name)(bad)
        assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------------------
# The native matchers against re: every mask method on generated text

_pieces = st.sampled_from([
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "62", "+62", "08", "81", "3201234501010001",
    "12.345.678.9-012.345", "081234567890", "0812-3456-7890", "+62 812 3456 789", "a", "Z", "x", "_",
    "%", "+", "-", ".", "@", " ", "\n", "\t", "\u2003", "com", "co.id", ".c", "jo@ex.com", "a@b.cd",
    "\u0663", "\u0967", "\u00b2", "\u00e9", "\u4e00", "\U0001d7d8", "\U0001f600", "*",
])
_texts = st.one_of(
    st.lists(_pieces, max_size=40).map("".join),
    st.text(alphabet="0123456789.-@+ _%aZ\n\u0663", max_size=60),
    st.text(max_size=40),
)


@settings(max_examples=3000, deadline=None)
@given(_texts)
def test_matches_re_on_generated_text(text):
    h = RegexLoggerHandler(True)
    for name in MASKS:
        assert getattr(h, name)(text) == getattr(REF, name)(text), name


# Long runs of address characters: where re backtracks most.
_runs = st.lists(
    st.tuples(st.sampled_from(["a", "Z9", ".", "-", "_", "%+", "@", "a.", ".ab", "@a", " ", "ab.cd"]),
              st.integers(1, 60)).map(lambda p: p[0] * p[1]),
    max_size=8,
).map("".join)


@settings(max_examples=1500, deadline=None)
@given(_runs)
def test_email_matches_re_on_adversarial_runs(text):
    h = RegexLoggerHandler(True)
    assert h.mask_email_address(text) == REF.mask_email_address(text)
    assert h.process_message_using_regex(text) == REF.process_message_using_regex(text)


@pytest.mark.parametrize("line, expected", [
    ("a" * 40_000 + "@" + "b" * 40_000, None),
    ("a" * 40_000, None),
    ("a@" * 20_000, None),
    ("a." * 20_000 + "@" + "b." * 20_000, None),
    ("x" * 40_000 + "@ex.com", "xx******om"),
    ("1" * 40_000, "11******11" * 2_500),
    ("+62 " * 10_000, None),
])
def test_adversarial_lines(line, expected):
    # re takes minutes over some of these; the answers are known.
    got = RegexLoggerHandler(True).process_message_using_regex(line)
    assert got == (line if expected is None else expected)


# ---------------------------------------------------------------------------
# Many matches: each found text replaces all its occurrences in the text as it
# then stands, so a repeated text, a text standing inside or across another,
# and masks that touch all bear on the result.

# Texts each pattern matches, chosen so that they occur inside, across and at
# the ends of one another: shared heads and tails, a text whose kept tail is
# its own head, texts one character apart.
_matched = [
    "3201234501010001", "2012345010100013", "1111111101111111", "0101010101010101",
    "12.345.678.9-012.345", "45.678.901.2-345.678", "11.111.111.1-111.111",
    "081234567890", "0812345678901", "6281234567890", "+6281234567890", "08123456789", "0812081208",
    "0812-345-0812", "0812-3456-7890", "0812 0812-345", "+62 812 345 6789", "081 2345 6789",
    "a@b.cd", "ab@b.cd", "b@b.cd", "a@b.cde", "a@b.cd.ef", "cd@ab.cd", "ab@cd.ab", "jo@ex.com", "o@ex.co",
]
_fragment = st.one_of(
    st.sampled_from(_matched),
    # a piece of one: its head, its tail or its middle
    st.tuples(st.sampled_from(_matched), st.integers(0, 8), st.integers(0, 8)).map(lambda t: t[0][t[1]:len(t[0]) - t[2]]),
)
_joint = st.sampled_from(["", "", "", " ", " ", "-", ".", "@", "0", "1", "62", "a", "x", "\n", "\u0663", "\U0001d7d8", "*"])
_many_matches = st.lists(_fragment, min_size=1, max_size=5).flatmap(
    # a few values, each used many times, joined directly or by one character
    lambda pool: st.lists(st.tuples(st.sampled_from(pool), _joint), max_size=30)
    .map(lambda parts: "".join(v + j for v, j in parts)))


@settings(max_examples=4000, deadline=None)
@given(_many_matches)
def test_repeated_and_overlapping_matches_as_python(text):
    h = RegexLoggerHandler(True)
    for name in MASKS:
        assert getattr(h, name)(text) == getattr(REF, name)(text), name


# The module's patterns put in one another's roles, on the instance: the
# role's mask and the way it reads findall's items stay the role's own.
_ROLES = ["REGEX_KTP", "REGEX_NPWP", "REGEX_PHONE_NUMBER", "REGEX_EMAIL_ADDRESS"]


def _patterns(cls):
    return [cls.REGEX_KTP, cls.REGEX_NPWP, *cls.REGEX_PHONE_NUMBER, cls.REGEX_EMAIL_ADDRESS]


_pattern_choice = st.integers(0, 4)  # an index into _patterns(...)
_assignment = st.tuples(_pattern_choice, _pattern_choice, st.lists(_pattern_choice, min_size=1, max_size=2),
                        _pattern_choice)


def _assign(handler, cls, assignment):
    patterns = _patterns(cls)
    for role, chosen in zip(_ROLES, assignment):
        setattr(handler, role, [patterns[i] for i in chosen] if isinstance(chosen, list) else patterns[chosen])


def _outcome(function, text):
    try:
        return function(text)
    except TypeError as error:  # a two-group pattern's items in a one-group role
        return type(error), str(error)


@settings(max_examples=3000, deadline=None)
@given(_many_matches, _assignment)
def test_patterns_swapped_between_roles_as_python(text, assignment):
    h, ref = RegexLoggerHandler(True), Reference()
    _assign(h, RegexLoggerHandler, assignment)
    _assign(ref, Reference, assignment)
    for name in MASKS:
        assert _outcome(getattr(h, name), text) == _outcome(getattr(ref, name), text), name


@pytest.mark.parametrize("text, expected", [
    # the first replace skips an occurrence that overlaps one it took; the
    # second match of the same text then finds it, its head the kept tail of
    # a mask
    ("0812-345-0812 0812-345-0812-345-0812", "0812******0812 0812******0812******0812"),
    ("ab@cd.ab@cd.ab x ab@cd.ab", "ab******ab******ab x ab******ab"),
    ("ab@cd.ab@cd.ab", "ab******ab@cd.ab"),
    # a shorter text replaced first takes the start of a longer one
    ("a@b.cd a@b.cde", "a@******cd a@******cde"),
    ("a@b.cde a@b.cd", "a@******de a@******cd"),
    # occurrences where the pattern does not match: inside a longer run of
    # digits, after a letter
    ("081234567890081234567890 081234567890", "0812******78900812******7890 0812******7890"),
    ("x081234567890 081234567890", "x0812******7890 0812******7890"),
    # wide characters only inside the masks: the result is a narrow str
    (("32" + "\u0663" * 6 + "01" + "\u0663" * 4 + "01 ") * 2, "32******01 " * 2),
    ("\u00e9 " + ("32" + "\U0001d7d8" * 6 + "01" + "\U0001d7d8" * 4 + "01 ") * 2, "\u00e9 " + "32******01 " * 2),
])
def test_known_answers_with_many_matches(text, expected):
    assert REF.process_message_using_regex(text) == expected
    assert RegexLoggerHandler(True).process_message_using_regex(text) == expected


def _distinct_phones():
    numbers = [f"0812{i:08d}" for i in range(77_000)]
    return " ".join(numbers), " ".join(n[:4] + "******" + n[-4:] for n in numbers)


@pytest.mark.parametrize("make", [
    lambda: ("081234567890 " * 77_000, "0812******7890 " * 77_000),
    lambda: ("0812-" * 199_998, "0812******0812-" * 66_666),
    lambda: ("someone.name@example.com " * 66_000, "so******om " * 66_000),
    lambda: ("3201234501010001 " * 60_000, "32******01 " * 60_000),
    lambda: ("12.345.678.9-012.345 " * 50_000, "12.***.***.45 " * 50_000),
    _distinct_phones,
], ids=["phones", "dashes", "e-mail", "ktp", "npwp", "distinct-phones"])
def test_a_megabyte_of_matches_is_masked(make):
    # One whole-text replace per match took tens of seconds over such text;
    # the time-out only guards against that coming back.
    text, expected = make()
    code = ("import sys\n"
            "from vesk_core.logger.regex_pii_logger_handler import RegexLoggerHandler\n"
            "text = sys.stdin.read()\n"
            "sys.stdout.write(RegexLoggerHandler(True).process_message_using_regex(text))\n")
    done = subprocess.run([sys.executable, "-c", code], input=text, capture_output=True, text=True, timeout=20,
                          check=True)
    assert done.stdout == expected
