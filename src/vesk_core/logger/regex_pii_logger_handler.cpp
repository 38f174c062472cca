// vesk_core.logger.regex_pii_logger_handler: a logging handler that rewrites
// each record's message, in place, to its formatted text with KTP numbers,
// NPWP numbers, phone numbers and e-mail addresses masked.
//
// The class keeps its compiled patterns as attributes that subclasses and
// instances may replace. While a mask method finds one of the module's own
// pattern objects, a native matcher yields exactly the matches that the
// pattern's findall yields, in one left-to-right pass of linear time (re
// backtracks quadratically on the e-mail pattern over long runs of address
// characters, under the handler's lock, on text an attacker may choose). Any
// other pattern object is asked for its own findall. A message with no digit
// and no "@" cannot match any of the module's patterns: one scan settles it.
// A pass of a role's own pattern over a str with several matches makes all
// its replacements in one further scan (see replace_all), not one whole-text
// replace per match; a pattern put in another role's place takes the
// whole-text replaces.
//
// The file reads in four parts: the patterns and the mask each method makes
// of a match; the linear matchers standing in for the module's patterns; the
// pipeline (a mask pass, the four passes of a message, getMessage), which
// runs each step through the handler's own methods unless the class's
// methods and patterns still stand (vrt::Standard); the handler class.
#include "runtime/runtime.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vesk_core::logger::regex_pii_logger_handler {

namespace {

// ---------------------------------------------------------------------------
// Patterns: the class attributes REGEX_KTP, REGEX_NPWP, REGEX_PHONE_NUMBER
// (the list [compact, separated]) and REGEX_EMAIL_ADDRESS, compiled at import.

constexpr const char* kKtpPattern = R"((\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9]))";
constexpr const char* kNpwpPattern = R"(([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))";
constexpr const char* kCompactPhonePattern =
    R"((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)";
constexpr const char* kSeparatedPhonePattern =
    R"((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)";
constexpr const char* kEmailPattern = R"(([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";

// A mask method: the pattern attribute it reads and the shape it gives a
// matched text F: F[:head] + middle + F[-tail:].
struct Role {
    PyObject* method;
    PyObject* attribute;
    int head;
    PyObject* middle;
    int tail;
    bool first_element;  // F is element 0 of each findall item
};

// Made once, of interned names and texts.
const Role& ktp_role() {
    static const Role role{VRT_ID(mask_ktp_number), VRT_ID(REGEX_KTP), 2, VRT_STR("******"), 2, true};
    return role;
}
const Role& npwp_role() {
    static const Role role{VRT_ID(mask_npwp_number), VRT_ID(REGEX_NPWP), 2, VRT_STR(".***.***."), 2, false};
    return role;
}
const Role& phone_role() {
    static const Role role{VRT_ID(mask_phone_number), VRT_ID(REGEX_PHONE_NUMBER), 4, VRT_STR("******"), 4, false};
    return role;
}
const Role& email_role() {
    static const Role role{VRT_ID(mask_email_address), VRT_ID(REGEX_EMAIL_ADDRESS), 2, VRT_STR("******"), 2, false};
    return role;
}

// ---------------------------------------------------------------------------
// The linear matchers.
//
// Character classes with the meanings re gives them in a text pattern: \d a
// Unicode decimal digit, \w a Unicode alphanumeric character or "_", \s
// Unicode white space; bracketed classes such as [0-9] and [a-zA-Z] are ASCII.

enum : unsigned char { DIGIT = 1, LETTER = 2, WORD = 4, LOCAL = 8, DOMAIN = 16 };

// The classes of the ASCII characters.
constexpr struct AsciiClasses {
    unsigned char of[128] = {};
    constexpr AsciiClasses() {
        for (int c = 0; c < 128; c++) {
            bool d = c >= '0' && c <= '9', l = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            of[c] = (d ? DIGIT : 0) | (l ? LETTER : 0) | (d || l || c == '_' ? WORD : 0) |
                    (d || l || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' ? LOCAL : 0) |
                    (d || l || c == '.' || c == '-' ? DOMAIN : 0);
        }
    }
} kAscii;

inline bool ascii_is(Py_UCS4 c, unsigned char cls) { return c < 128 && (kAscii.of[c] & cls); }
inline bool ascii_digit(Py_UCS4 c) { return c - '0' < 10u; }
inline bool ascii_letter(Py_UCS4 c) { return ascii_is(c, LETTER); }
inline bool ascii_alnum(Py_UCS4 c) { return ascii_is(c, DIGIT | LETTER); }
inline bool digit(Py_UCS4 c) { return c < 128 ? ascii_digit(c) : Py_UNICODE_ISDECIMAL(c) != 0; }
inline bool word(Py_UCS4 c) { return c < 128 ? (kAscii.of[c] & WORD) != 0 : Py_UNICODE_ISALNUM(c) != 0; }
inline bool space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c) != 0; }
// [a-zA-Z0-9._%+-]
inline bool local_char(Py_UCS4 c) { return ascii_is(c, LOCAL); }
// [a-zA-Z0-9.-]
inline bool domain_char(Py_UCS4 c) { return ascii_is(c, DOMAIN); }

// ([04][1-9]|[1256][0-9]|[37][01])
inline bool day_field(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
        case '0': case '4': return b >= '1' && b <= '9';
        case '1': case '2': case '5': case '6': return ascii_digit(b);
        case '3': case '7': return b == '0' || b == '1';
        default: return false;
    }
}

// (?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])
inline bool area_code(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
        case '8': case '2': case '5': return b >= '1' && b <= '9';
        case '3': return b == '1' || b == '2' || b == '3' || b == '4' || b == '6' || b == '8';
        case '7': case '9': return b >= '0' && b <= '8';
        default: return false;
    }
}

template <class C>
struct Text {
    const C* s;
    Py_ssize_t n;
    Py_UCS4 operator[](Py_ssize_t i) const { return s[i]; }
    // \b at i, after a word character.
    bool word_ends(Py_ssize_t i) const { return i >= n || !word(s[i]); }
    // Consecutive characters from i that pass `test`, counting at most `limit`.
    template <class Test>
    Py_ssize_t run(Py_ssize_t i, Py_ssize_t limit, Test test) const {
        Py_ssize_t k = 0;
        while (k < limit && i + k < n && test(s[i + k])) k++;
        return k;
    }
};

struct Span {
    Py_ssize_t start, end;
};

// ---------------------------------------------------------------------------
// Matchers. Each pattern is anchored at a position and, once re's
// backtracking is worked out, admits at most one match there; `*_at` returns
// its end or -1. Greedy counted repeats followed by something a further
// repetition could never supply (a separator, a boundary after a digit) can
// only succeed at their greatest count, which is what the counts test.

// (\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])
template <class C>
Py_ssize_t ktp_at(const Text<C>& t, Py_ssize_t i) {
    if (t.n - i < 16) return -1;
    for (int k = 0; k < 8; k++)
        if (!digit(t[i + k])) return -1;
    if (!day_field(t[i + 8], t[i + 9])) return -1;
    for (int k = 10; k < 16; k++)
        if (!digit(t[i + k])) return -1;
    if (i + 16 < t.n && ascii_alnum(t[i + 16])) return -1;
    return i + 16;
}

// ([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)
template <class C>
Py_ssize_t npwp_at(const Text<C>& t, Py_ssize_t i) {
    static constexpr char shape[] = "dd.ddd.ddd.d-ddd.ddd";
    constexpr Py_ssize_t width = sizeof(shape) - 1;
    if (t.n - i < width) return -1;
    for (Py_ssize_t k = 0; k < width; k++) {
        Py_UCS4 c = t[i + k];
        if (shape[k] == 'd' ? !digit(c) : c != static_cast<Py_UCS4>(shape[k])) return -1;
    }
    return t.word_ends(i + width) ? i + width : -1;
}

// (?<!\w)(?:\+62|0|62) then a two-digit code: the position after the code.
// The prefixes start with different characters, so at most one applies.
template <class C>
Py_ssize_t prefix_end(const Text<C>& t, Py_ssize_t i, bool blank_allowed) {
    if (i > 0 && word(t[i - 1])) return -1;
    Py_ssize_t j;
    Py_UCS4 c = t[i];
    if (c == '+') {
        if (t.n - i < 3 || t[i + 1] != '6' || t[i + 2] != '2') return -1;
        j = i + 3;
    } else if (c == '0') {
        j = i + 1;
    } else if (c == '6') {
        if (t.n - i < 2 || t[i + 1] != '2') return -1;
        j = i + 2;
    } else {
        return -1;
    }
    // \s? : when a blank is there it is taken; leaving it out would put the
    // code on the blank, which never matches.
    if (blank_allowed && j < t.n && space(t[j])) j++;
    if (t.n - j < 2 || !area_code(t[j], t[j + 1])) return -1;
    return j + 2;
}

// The compact form: prefix, code, [0-9]{7,10}\b
template <class C>
Py_ssize_t compact_at(const Text<C>& t, Py_ssize_t i) {
    Py_ssize_t j = prefix_end(t, i, false);
    if (j < 0) return -1;
    Py_ssize_t k = t.run(j, 10, ascii_digit);
    if (k < 7 || !t.word_ends(j + k)) return -1;
    return j + k;
}

// The separated form: prefix, \s?, code, \d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b
template <class C>
Py_ssize_t separated_at(const Text<C>& t, Py_ssize_t i) {
    Py_ssize_t j = prefix_end(t, i, true);
    if (j < 0) return -1;
    auto separator = [&](Py_ssize_t at) { return at < t.n && (t[at] == '-' || space(t[at])); };
    Py_ssize_t k = t.run(j, 3, digit);
    if (k > 2 || !separator(j + k)) return -1;
    j += k + 1;
    k = t.run(j, 5, digit);
    if (k < 3 || k > 4 || !separator(j + k)) return -1;
    j += k + 1;
    k = t.run(j, 5, digit);
    if (k < 3 || k > 4 || !t.word_ends(j + k)) return -1;
    return j + k;
}

// ([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})
//
// From a start, the local part runs to the end of its run of local
// characters and must meet "@" there; every start inside one run therefore
// meets the same "@" and the same domain, so a run that fails is passed over
// whole. The domain part first takes its whole run of domain characters and
// gives them back one by one until a "." followed by two letters stands next,
// so the match ends after the letters that follow the last such "." of the
// run. Each character is visited a bounded number of times.
template <class C>
void find_emails(const Text<C>& t, std::vector<Span>& out) {
    Py_ssize_t pos = 0;
    while (pos < t.n) {
        if (!local_char(t[pos])) {
            pos++;
            continue;
        }
        Py_ssize_t at = pos + 1 + t.run(pos + 1, t.n, local_char);
        Py_ssize_t next = at + 1;
        if (at < t.n && t[at] == '@') {
            Py_ssize_t domain_end = at + 1 + t.run(at + 1, t.n, domain_char);
            for (Py_ssize_t dot = domain_end - 3; dot >= at + 2; dot--) {
                if (t[dot] == '.' && ascii_letter(t[dot + 1]) && ascii_letter(t[dot + 2])) {
                    Py_ssize_t end = dot + 3 + t.run(dot + 3, t.n, ascii_letter);
                    out.push_back({pos, end});
                    next = end;
                    break;
                }
            }
        }
        pos = next;
    }
}

enum class Matcher { None, Ktp, Npwp, Compact, Separated, Email };

// Non-overlapping, left to right: the search goes on where a match ends.
// Positions whose character cannot begin a match are passed over first.
template <class C, class Start, class At>
void find_anchored(const Text<C>& t, Start start, At at, std::vector<Span>& out) {
    for (Py_ssize_t i = 0; i < t.n;) {
        while (i < t.n && !start(t[i])) i++;
        if (i >= t.n) return;
        Py_ssize_t end = at(t, i);
        if (end < 0) {
            i++;
        } else {
            out.push_back({i, end});
            i = end;
        }
    }
}

template <class C>
void find_all(Matcher matcher, const Text<C>& t, std::vector<Span>& out) {
    // KTP and NPWP numbers begin with a digit, phone numbers with "+", "0" or "6".
    auto any_digit = [](Py_UCS4 c) { return digit(c); };
    auto phone_start = [](Py_UCS4 c) { return c == '+' || c == '0' || c == '6'; };
    switch (matcher) {
        case Matcher::Ktp:
            return find_anchored(t, any_digit, [](const Text<C>& t, Py_ssize_t i) { return ktp_at(t, i); }, out);
        case Matcher::Npwp:
            return find_anchored(t, any_digit, [](const Text<C>& t, Py_ssize_t i) { return npwp_at(t, i); }, out);
        case Matcher::Compact:
            return find_anchored(t, phone_start, [](const Text<C>& t, Py_ssize_t i) { return compact_at(t, i); }, out);
        case Matcher::Separated:
            return find_anchored(t, phone_start, [](const Text<C>& t, Py_ssize_t i) { return separated_at(t, i); },
                                 out);
        case Matcher::Email: return find_emails(t, out);
        case Matcher::None: return;
    }
}

// The spans that `findall` of the matcher's pattern yields on a str.
std::vector<Span> find_all(Matcher matcher, PyObject* text) {
    std::vector<Span> spans;
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: find_all(matcher, Text<Py_UCS1>{static_cast<const Py_UCS1*>(data), n}, spans); break;
        case PyUnicode_2BYTE_KIND: find_all(matcher, Text<Py_UCS2>{static_cast<const Py_UCS2*>(data), n}, spans); break;
        default: find_all(matcher, Text<Py_UCS4>{static_cast<const Py_UCS4*>(data), n}, spans); break;
    }
    return spans;
}

// What one scan of a message tells: the longest run of decimal digits in it
// (each pattern but the e-mail one needs a run of some length: 16 digits for
// a KTP number, prefix, code and seven digits for a compact phone number,
// groups of three for the others) and whether it holds an "@" (the e-mail
// pattern needs one).
struct Scan {
    PyObject* text = nullptr;  // the message scanned (borrowed); null before the scan
    Py_ssize_t digit_run = 0;
    bool has_at = false;

    template <class C>
    void run(const C* s, Py_ssize_t n) {
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; i++) {
            Py_UCS4 c = s[i];
            // Latin-1 holds no decimal digits beyond ASCII.
            if (sizeof(C) == 1 ? ascii_digit(c) : digit(c)) {
                if (++run > digit_run) digit_run = run;
            } else {
                run = 0;
                if (c == '@') has_at = true;
            }
        }
    }
    // Whether the text may hold a match of the matcher's pattern.
    bool may_match(Matcher matcher) const {
        switch (matcher) {
            case Matcher::Ktp: return digit_run >= 16;
            case Matcher::Compact: return digit_run >= 10;
            case Matcher::Npwp:
            case Matcher::Separated: return digit_run >= 3;
            case Matcher::Email: return has_at;
            case Matcher::None: return true;
        }
        return true;
    }
    void of(PyObject* message) {
        text = message;
        const void* data = PyUnicode_DATA(message);
        Py_ssize_t n = PyUnicode_GET_LENGTH(message);
        switch (PyUnicode_KIND(message)) {
            case PyUnicode_1BYTE_KIND: run(static_cast<const Py_UCS1*>(data), n); break;
            case PyUnicode_2BYTE_KIND: run(static_cast<const Py_UCS2*>(data), n); break;
            default: run(static_cast<const Py_UCS4*>(data), n); break;
        }
    }
};

// ---------------------------------------------------------------------------
// The pipeline.

// The closure of the class's methods: the module's own pattern objects, as
// compiled at import, and the pins of what the fast paths stand in for.
struct HandlerState {
    py::object ktp, npwp, compact, separated, email;
    py::object phones;  // the class's REGEX_PHONE_NUMBER list
    // process_message_using_regex, the four mask methods and the four
    // pattern attributes of the class, as a handler finds them.
    vrt::Standard own;
    // logging.LogRecord.getMessage, as a record finds it.
    vrt::Standard get_message;

    // The native matcher standing in for `pattern` in a mask method, if any:
    // a pattern of the module whose findall items the method reads as it
    // reads its own pattern's.
    Matcher matcher_for(PyObject* pattern, const Role& role) const {
        if (role.first_element) return pattern == ktp.ptr() ? Matcher::Ktp : Matcher::None;
        if (pattern == npwp.ptr()) return Matcher::Npwp;
        if (pattern == compact.ptr()) return Matcher::Compact;
        if (pattern == separated.ptr()) return Matcher::Separated;
        if (pattern == email.ptr()) return Matcher::Email;
        return Matcher::None;
    }
};

// text.replace(found, masked)
py::object replace(py::object text, py::handle found, py::handle masked) {
    if (PyUnicode_CheckExact(text.ptr())) return vrt::check(PyUnicode_Replace(text.ptr(), found.ptr(), masked.ptr(), -1));
    return vrt::call_method(text, VRT_ID(replace), {found, masked});
}

// F[:head] + middle + F[-tail:] for a matched str F (longer than head and
// tail together), built at once in the narrowest form that holds it.
py::object masked_text(PyObject* f, const Role& role) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(f), m = PyUnicode_GET_LENGTH(role.middle);
    int kind = PyUnicode_KIND(f);
    const void* data = PyUnicode_DATA(f);
    Py_UCS4 widest = 127;  // the middle texts are ASCII
    for (Py_ssize_t i = 0; i < role.head; i++) widest = std::max(widest, PyUnicode_READ(kind, data, i));
    for (Py_ssize_t i = n - role.tail; i < n; i++) widest = std::max(widest, PyUnicode_READ(kind, data, i));
    py::object masked = vrt::check(PyUnicode_New(role.head + m + role.tail, widest));
    vrt::ok(PyUnicode_CopyCharacters(masked.ptr(), 0, f, 0, role.head));
    vrt::ok(PyUnicode_CopyCharacters(masked.ptr(), role.head, role.middle, 0, m));
    vrt::ok(PyUnicode_CopyCharacters(masked.ptr(), role.head + m, f, n - role.tail, role.tail));
    return masked;
}

// ---------------------------------------------------------------------------
// A pass's replacements, all at once.
//
// A pass replaces, for each matched text F in the order found, every
// occurrence of F in the text as it then stands by F[:head] + middle +
// F[-tail:]: left to right, each occurrence taken where the one before ended.
// Done one whole-text replace at a time, that costs the length of the text for
// every match. For a role's own pattern the same result is reached in one
// scan, from what that pattern admits: no matched text holds an "*", and the
// only other characters a middle holds are the points at the ends of the NPWP
// one, next to its asterisks, while an NPWP number neither begins nor ends
// with a point; so no occurrence of a matched text ever takes in a character
// of a middle put in by the pass. Each replacement keeps the first `head` and
// the last `tail` characters of the occurrence where they stand, so every
// character of the text outside the middles is still the pass's input
// character it was: the text at any moment is the input with some disjoint
// holes, each standing for one middle. An occurrence of F in it is then an
// occurrence of F in the input that meets no hole, and replacing it opens the
// hole between its kept ends (never empty: every match is longer than head and
// tail together).
//
// So the pass runs an Aho-Corasick automaton of the distinct matched texts
// over the input once, noting its node wherever some text ends; the ends of
// one text's occurrences are those noted at the nodes of its failure
// subtree. Then it takes the matches in order: for each, the occurrences of
// its text that meet no hole, left to right, each one not overlapping the
// last one taken opening its hole. An occurrence met by a hole stays met,
// and is dropped for good; one passed over because it overlaps a taken one
// may be taken by a later match of the same text, as the whole-text replace
// would find it then, and only those are looked at again. The pass takes
// time in the length of the text and the number of occurrences of the
// matched texts in it (in the length alone when no matched text stands
// inside another), and memory in the length.

// Non-negative 32-bit indices into the text; longer texts take the plain way.
using Index = int32_t;
constexpr Py_ssize_t kMaxIndexed = INT32_MAX - 2;

// Trie edges out of the nodes with many children: (node, character) ->
// child, open addressing, at most half full.
class Edges {
  public:
    Edges() { resize(16); }
    Index find(Index node, Py_UCS4 c) const {
        uint64_t key = make_key(node, c);
        for (size_t i = hash(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return children_[i];
            if (keys_[i] == kEmpty) return -1;
        }
    }
    void add(Index node, Py_UCS4 c, Index child) {
        if (2 * (size_ + 1) > keys_.size()) {
            std::vector<uint64_t> keys = std::move(keys_);
            std::vector<Index> children = std::move(children_);
            resize(2 * keys.size());
            for (size_t i = 0; i < keys.size(); i++)
                if (keys[i] != kEmpty) put(keys[i], children[i]);
        }
        put(make_key(node, c), child);
        size_++;
    }

  private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    static uint64_t make_key(Index node, Py_UCS4 c) { return (static_cast<uint64_t>(node) << 21) | c; }
    size_t hash(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void resize(size_t cap) {
        keys_.assign(cap, kEmpty);
        children_.assign(cap, -1);
        mask_ = cap - 1;
        shift_ = 64;
        for (size_t c = cap; c > 1; c >>= 1) shift_--;
    }
    void put(uint64_t key, Index child) {
        size_t i = hash(key);
        while (keys_[i] != kEmpty) i = (i + 1) & mask_;
        keys_[i] = key;
        children_[i] = child;
    }
    std::vector<uint64_t> keys_;
    std::vector<Index> children_;
    size_t mask_ = 0, size_ = 0;
    int shift_ = 0;
};

// The distinct matched texts of a pass, as an Aho-Corasick automaton. Nodes
// are numbered as they are made, so the nodes of a text stand together, and
// all that a step reads of a node lies in one place; a node's children are
// a list, or, past a few, also in the edge table.
template <class C>
class Dictionary {
  public:
    // One entry per span, in order: the id of the span's text (ids count
    // distinct texts in the order of their first match).
    std::vector<Index> text_of_span;
    std::vector<Index> text_length;

    Dictionary(const C* s, const std::vector<Span>& spans) {
        std::fill(std::begin(root_), std::end(root_), -1);
        new_node(-1, 0);
        text_of_span.reserve(spans.size());
        for (const Span& sp : spans) {
            Index node = 0;
            for (Py_ssize_t i = sp.start; i < sp.end; i++) {
                Py_UCS4 c = s[i];
                Index child = child_of(node, c);
                if (child < 0) child = new_node(node, c);
                node = child;
            }
            if (nodes_[node].text < 0) {
                nodes_[node].text = static_cast<Index>(text_length.size());
                text_length.push_back(static_cast<Index>(sp.end - sp.start));
                node_of_text_.push_back(node);
            }
            text_of_span.push_back(nodes_[node].text);
        }
        link();
        number();
    }

    // Calls found(end, order) for every position of s where some text ends:
    // the position after it and the number in failure-tree order (see
    // `order`) of the node the automaton is in there. The texts that end
    // there are those whose nodes have that node in their failure subtrees.
    template <class Found>
    void scan(const C* s, Py_ssize_t n, Found found) const {
        Index state = 0;
        for (Py_ssize_t j = 0; j < n; j++) {
            Py_UCS4 c = s[j];
            for (;;) {
                Index child = child_of(state, c);
                if (child >= 0) {
                    state = child;
                    break;
                }
                if (state == 0) break;
                state = nodes_[state].fail;
            }
            const Node& at = nodes_[state];
            if (at.text >= 0 || at.out > 0) found(static_cast<Index>(j + 1), at.order);
        }
    }

    size_t nodes() const { return nodes_.size(); }
    // Nodes in preorder of the failure tree (a node's failure link is its
    // parent there): a node's subtree holds the numbers from its own up to,
    // not including, `after`.
    Index order(Index node) const { return nodes_[node].order; }
    Index after(Index node) const { return nodes_[node].after; }
    Index node_of_text(Index t) const { return node_of_text_[t]; }

  private:
    static constexpr Index kListed = 8;  // children kept in a list alone

    struct Node {
        Index text = -1;  // the id of the text ending here, or -1
        Index fail = 0, out = 0;
        Index first_child = -1, next_sibling = -1, children = 0;
        Index order = 0, after = 0;
        Py_UCS4 c = 0;  // the character of the edge into it
    };

    Index child_of(Index node, Py_UCS4 c) const {
        if (node == 0 && c < 128) return root_[c];
        const Node& u = nodes_[node];
        if (u.children > kListed) return edges_.find(node, c);
        for (Index v = u.first_child; v >= 0; v = nodes_[v].next_sibling)
            if (nodes_[v].c == c) return v;
        return -1;
    }
    Index new_node(Index parent, Py_UCS4 c) {
        Index id = static_cast<Index>(nodes_.size());
        nodes_.emplace_back();
        nodes_[id].c = c;
        if (parent < 0) return id;
        Node& p = nodes_[parent];
        nodes_[id].next_sibling = p.first_child;
        p.first_child = id;
        if (parent == 0 && c < 128) root_[c] = id;
        if (++p.children == kListed + 1) {
            for (Index v = p.first_child; v >= 0; v = nodes_[v].next_sibling) edges_.add(parent, nodes_[v].c, v);
        } else if (p.children > kListed + 1) {
            edges_.add(parent, c, id);
        }
        return id;
    }
    // Failure links (the node of the longest proper suffix that is in the
    // trie) and output links (the nearest node down the failure chain that
    // ends a text), breadth first.
    void link() {
        std::vector<Index> queue;
        queue.reserve(nodes_.size());
        for (Index v = nodes_[0].first_child; v >= 0; v = nodes_[v].next_sibling) queue.push_back(v);
        for (size_t head = 0; head < queue.size(); head++) {
            Index u = queue[head];
            for (Index v = nodes_[u].first_child; v >= 0; v = nodes_[v].next_sibling) {
                Py_UCS4 c = nodes_[v].c;
                Index f = nodes_[u].fail;
                Index to;
                while ((to = child_of(f, c)) < 0 && f != 0) f = nodes_[f].fail;
                Index fail = to >= 0 ? to : 0;
                nodes_[v].fail = fail;
                nodes_[v].out = nodes_[fail].text >= 0 ? fail : nodes_[fail].out;
                queue.push_back(v);
            }
        }
    }
    void number() {
        const size_t count = nodes_.size();
        std::vector<Index> first(count, -1), next(count, -1);
        for (size_t v = count; v-- > 1;) {
            Index parent = nodes_[v].fail;
            next[v] = first[parent];
            first[parent] = static_cast<Index>(v);
        }
        Index counter = 0;
        std::vector<Index> stack{0};
        nodes_[0].order = counter++;
        // A node is on the stack while its subtree is numbered; `first`
        // serves as the cursor over its children.
        while (!stack.empty()) {
            Index u = stack.back();
            Index v = first[u];
            if (v < 0) {
                nodes_[u].after = counter;
                stack.pop_back();
                continue;
            }
            first[u] = next[v];
            nodes_[v].order = counter++;
            stack.push_back(v);
        }
    }

    Edges edges_;
    Index root_[128];
    std::vector<Node> nodes_;
    std::vector<Index> node_of_text_;
};

// The holes opened so far, as a bit per position of the input.
class Holes {
  public:
    explicit Holes(Py_ssize_t n) : bits_(static_cast<size_t>(n) / 64 + 1, 0) {}
    // Whether any hole meets [from, to) (from < to).
    bool meet(Index from, Index to) const {
        size_t a = static_cast<size_t>(from), b = static_cast<size_t>(to) - 1;
        size_t wa = a / 64, wb = b / 64;
        uint64_t low = ~uint64_t{0} << (a % 64), high = ~uint64_t{0} >> (63 - b % 64);
        if (wa == wb) return (bits_[wa] & low & high) != 0;
        if (bits_[wa] & low) return true;
        for (size_t w = wa + 1; w < wb; w++)
            if (bits_[w]) return true;
        return (bits_[wb] & high) != 0;
    }
    void open(Index from, Index to) {
        for (Index i = from; i < to; i++) bits_[static_cast<size_t>(i) / 64] |= uint64_t{1} << (i % 64);
        list.push_back({from, to});
    }
    std::vector<Span> list;

  private:
    std::vector<uint64_t> bits_;
};

// The pass's result on the str `text` (its characters s, n of them), given
// its matches.
template <class C>
py::object replace_all(PyObject* text, const C* s, Py_ssize_t n, const std::vector<Span>& spans, const Role& role) {
    Dictionary<C> dict(s, spans);
    const size_t texts = dict.text_length.size();

    // The ends of every occurrence of every text, grouped by the automaton's
    // node there in failure-tree order, each group from left to right: the
    // ends of a text's occurrences are the groups of its node's subtree, one
    // stretch of this list.
    std::vector<Index> first(dict.nodes() + 1, 0);
    std::vector<Index> ends;
    {
        std::vector<std::pair<Index, Index>> found;  // (end, order of the node)
        found.reserve(spans.size());
        dict.scan(s, n, [&](Index end, Index order) { found.push_back({end, order}); });
        for (const auto& f : found) first[f.second + 1]++;
        for (size_t i = 1; i < first.size(); i++) first[i] += first[i - 1];
        std::vector<Index> next(first.begin(), first.end() - 1);
        ends.resize(found.size());
        for (const auto& f : found) ends[next[f.second]++] = f.first;
    }

    // Occurrences passed over because they overlap one taken, kept for a
    // later match of the same text; a text not yet met has none.
    std::vector<std::vector<Index>> kept(texts);
    std::vector<char> met(texts, 0);
    std::vector<Index> starts;
    Holes holes(n);
    for (Index t : dict.text_of_span) {
        const Index length = dict.text_length[t];
        if (!met[t]) {
            met[t] = 1;
            Index u = dict.node_of_text(t);
            Index from = first[dict.order(u)], to = first[dict.after(u)];
            starts.clear();
            for (Index k = from; k < to; k++) starts.push_back(ends[k] - length);
            // More than one group: put them in order.
            if (first[dict.order(u) + 1] < to) std::sort(starts.begin(), starts.end());
        } else {
            starts.swap(kept[t]);
            kept[t].clear();
        }
        Index taken_end = -1;
        for (Index at : starts) {
            if (holes.meet(at, at + length)) continue;  // gone for good
            if (at < taken_end) {
                kept[t].push_back(at);  // overlaps the last one taken
                continue;
            }
            holes.open(at + role.head, at + length - role.tail);
            taken_end = at + length;
        }
    }

    // The input with each hole filled by the middle.
    std::vector<Span>& list = holes.list;
    std::sort(list.begin(), list.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    const Py_ssize_t m = PyUnicode_GET_LENGTH(role.middle);
    Py_ssize_t length = n;
    Py_UCS4 widest = 127;  // the middles are ASCII
    Py_ssize_t from = 0;
    auto widen = [&](Py_ssize_t a, Py_ssize_t b) {
        for (Py_ssize_t i = a; i < b; i++) widest = std::max<Py_UCS4>(widest, s[i]);
    };
    const bool ascii = PyUnicode_IS_ASCII(text);
    for (const Span& h : list) {
        length += m - (h.end - h.start);
        if (!ascii) widen(from, h.start);
        from = h.end;
    }
    if (!ascii) widen(from, n);
    py::object out = vrt::check(PyUnicode_New(length, widest));
    Py_ssize_t to = 0;
    from = 0;
    auto copy = [&](PyObject* source, Py_ssize_t a, Py_ssize_t b) {
        if (b > a) vrt::ok(PyUnicode_CopyCharacters(out.ptr(), to, source, a, b - a));
        to += b - a;
    };
    for (const Span& h : list) {
        copy(text, from, h.start);
        copy(role.middle, 0, m);
        from = h.end;
    }
    copy(text, from, n);
    return out;
}

// The pass's result on an exact str, given its matches. Kept out of line:
// the passes of everyday messages, with a match or none, never come here.
[[gnu::noinline]] py::object replace_all(PyObject* text, const std::vector<Span>& spans, const Role& role) {
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return replace_all(text, static_cast<const Py_UCS1*>(data), n, spans, role);
        case PyUnicode_2BYTE_KIND: return replace_all(text, static_cast<const Py_UCS2*>(data), n, spans, role);
        default: return replace_all(text, static_cast<const Py_UCS4*>(data), n, spans, role);
    }
}

// Whether the matcher is that of the role's own pattern: what replace_all
// relies on holds for the matches of each role's own pattern with its own
// middle, not for another role's pattern put in its place.
bool own_pattern(Matcher matcher, const Role& role) {
    switch (matcher) {
        case Matcher::Ktp: return &role == &ktp_role();
        case Matcher::Npwp: return &role == &npwp_role();
        case Matcher::Compact:
        case Matcher::Separated: return &role == &phone_role();
        case Matcher::Email: return &role == &email_role();
        case Matcher::None: return false;
    }
    return false;
}

// A pass with a native matcher over a str.
py::object native_pass(py::object text, Matcher matcher, const Role& role) {
    std::vector<Span> spans = find_all(matcher, text.ptr());
    if (spans.empty()) return text;
    // A str subclass has its own replace, called as the pass calls it.
    if (spans.size() > 1 && PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) <= kMaxIndexed &&
        own_pattern(matcher, role)) [[unlikely]]
        return replace_all(text.ptr(), spans, role);
    // The matched texts are all taken before the first replacement.
    std::vector<py::object> found;
    found.reserve(spans.size());
    for (const Span& s : spans) found.push_back(vrt::check(PyUnicode_Substring(text.ptr(), s.start, s.end)));
    for (const py::object& f : found) text = replace(std::move(text), f, masked_text(f.ptr(), role));
    return text;
}

// A pass through the pattern's own findall, for any pattern and any text.
py::object findall_pass(py::object text, py::handle pattern, const Role& role) {
    py::object items = vrt::call_method(pattern, VRT_ID(findall), {text});
    py::object zero = py::int_(0);
    py::object to_head = vrt::check(PySlice_New(nullptr, py::int_(role.head).ptr(), nullptr));
    py::object from_tail = vrt::check(PySlice_New(py::int_(-role.tail).ptr(), nullptr, nullptr));
    vrt::for_each(items, [&](py::object item) {
        py::object f = role.first_element ? vrt::getitem(item, zero) : item;
        py::object masked = vrt::getitem(f, to_head);
        masked = vrt::check(PyNumber_Add(masked.ptr(), role.middle));
        py::object tail = vrt::getitem(f, from_tail);
        masked = vrt::check(PyNumber_Add(masked.ptr(), tail.ptr()));
        text = vrt::call_method(text, VRT_ID(replace), {f, masked});
    });
    return text;
}

// One full pass of `pattern` over `text`. `scan`, when it has scanned this
// very text, lets a module pattern that needs what the text lacks pass at once.
py::object mask_pass(py::object text, py::handle pattern, const Role& role, const HandlerState& state, Scan* scan) {
    Matcher matcher = state.matcher_for(pattern.ptr(), role);
    if (matcher == Matcher::None || !PyUnicode_Check(text.ptr())) return findall_pass(std::move(text), pattern, role);
    if (scan && text.ptr() == scan->text && !scan->may_match(matcher)) return text;
    return native_pass(std::move(text), matcher, role);
}

// The body of a mask method: every pattern of the attribute the role names
// (a list of them for phone numbers, applied in order), read through self.
py::object mask(py::handle self, py::object text, const Role& role, const HandlerState& state, Scan* scan) {
    py::object pattern = vrt::getattr(self, role.attribute);
    if (role.attribute != VRT_ID(REGEX_PHONE_NUMBER)) return mask_pass(std::move(text), pattern, role, state, scan);
    vrt::for_each(pattern, [&](py::object each) { text = mask_pass(std::move(text), each, role, state, scan); });
    return text;
}


// record.getMessage(); LogRecord's own method is run here directly.
py::object get_message(py::handle record, const HandlerState& state) {
    if (!state.get_message.holds(record, VRT_ID(getMessage))) return vrt::call_method(record, VRT_ID(getMessage));
    py::object msg = vrt::check(PyObject_Str(vrt::getattr(record, VRT_ID(msg)).ptr()));
    py::object args = vrt::getattr(record, VRT_ID(args));
    if (vrt::truthy(args)) msg = vrt::check(PyNumber_Remainder(msg.ptr(), args.ptr()));
    return msg;
}

// The steps of process_message_using_regex from step `first` on, each
// through the mask method the handler has when the step begins.
py::object process_steps(py::handle self, py::object text, const HandlerState& state, Scan& scan, size_t first) {
    const Role* steps[] = {&ktp_role(), &npwp_role(), &phone_role(), &email_role()};
    for (size_t i = first; i < std::size(steps); i++) {
        const Role& role = *steps[i];
        text = state.own.holds(self, role.method) ? mask(self, std::move(text), role, state, &scan)
                                                  : vrt::call_method(self, role.method, {text});
    }
    return text;
}

// process_message_using_regex(message) of any handler.
py::object process(py::handle self, py::handle message, const HandlerState& state) {
    Scan scan;
    if (PyUnicode_Check(message.ptr())) scan.of(message.ptr());
    return process_steps(self, vrt::borrow(message.ptr()), state, scan, 0);
}

// process_message_using_regex(message) of a handler whose class's methods
// and patterns stand (state.own). Code of the caller's runs here only in a
// phone pattern that is not the module's own (its findall) or on a str
// subclass (its replace); once such code has run, the handler is checked
// again before each further step, and one that is no longer standard goes
// on through the methods it now has.
py::object process_standard(py::handle self, py::handle message, const HandlerState& state) {
    Scan scan;
    scan.of(message.ptr());
    py::object text = vrt::borrow(message.ptr());
    bool foreign = false;
    // Inlined at each step whatever the size of the passes behind it: an
    // everyday message goes through here once per record.
    auto pass = [&](py::handle pattern, const Role& role) __attribute__((always_inline)) {
        foreign = foreign || !PyUnicode_CheckExact(text.ptr()) || state.matcher_for(pattern.ptr(), role) == Matcher::None;
        text = mask_pass(std::move(text), pattern, role, state, &scan);
    };
    auto changed = [&] { return foreign && !state.own.holds(self); };
    pass(state.ktp, ktp_role());
    if (changed()) return process_steps(self, std::move(text), state, scan, 1);
    pass(state.npwp, npwp_role());
    if (changed()) return process_steps(self, std::move(text), state, scan, 2);
    // The class's own list. It may change under a replaced pattern's
    // findall: its size is read at every step, as a list iterator does.
    PyObject* phones = state.phones.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(phones); i++) {
        py::object pattern = vrt::borrow(PyList_GET_ITEM(phones, i));
        pass(pattern, phone_role());
    }
    if (changed()) return process_steps(self, std::move(text), state, scan, 3);
    pass(state.email, email_role());
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// RegexLoggerHandler

static const char* const kRegexLoggerHandlerDoc =
    R"(Log handler that masks KTP, NPWP, phone numbers and e-mail addresses in place.

While pii_regex_process_enabled is true, each record's message is replaced
by its formatted text with the personal data masked, and its args are
emptied; handlers that run after it see only the masked text.)";

// def __init__(self, pii_regex_process_enabled: bool = False)
static py::object RegexLoggerHandler___init__(vrt::Args& a, py::handle self, py::handle pii_regex_process_enabled) {
    vrt::call_method(a.super(self), VRT_ID(__init__));
    vrt::setattr(self, VRT_ID(pii_regex_process_enabled), pii_regex_process_enabled);
    return py::none();
}

static const char* const kProcessMessageUsingRegexDoc =
    R"(Mask KTP, NPWP, phone numbers and e-mail addresses in message, in that order.)";

// def process_message_using_regex(self, message: str) -> str
static py::object RegexLoggerHandler_process_message_using_regex(vrt::Args& a, py::handle self, py::handle message) {
    const HandlerState& state = vrt::closure<HandlerState>(a);
    if (PyUnicode_Check(message.ptr()) && state.own.holds(self)) return process_standard(self, message, state);
    return process(self, message, state);
}

// The body of each mask method: its pass (or passes) over the text.
static py::object mask_method(vrt::Args& a, py::handle self, py::handle text, const Role& role) {
    return mask(self, vrt::borrow(text.ptr()), role, vrt::closure<HandlerState>(a), nullptr);
}

static const char* const kMaskKtpNumberDoc =
    R"(Mask every KTP number in the text, keeping its first and last two digits.)";

// def mask_ktp_number(self, ktp_number: str) -> str
static py::object RegexLoggerHandler_mask_ktp_number(vrt::Args& a, py::handle self, py::handle ktp_number) {
    return mask_method(a, self, ktp_number, ktp_role());
}

static const char* const kMaskNpwpNumberDoc =
    R"(Mask every NPWP number in the text, keeping its first and last two digits.)";

// def mask_npwp_number(self, npwp_number: str) -> str
static py::object RegexLoggerHandler_mask_npwp_number(vrt::Args& a, py::handle self, py::handle npwp_number) {
    return mask_method(a, self, npwp_number, npwp_role());
}

static const char* const kMaskPhoneNumberDoc =
    R"(Mask every phone number in the text, keeping its first and last four characters.)";

// def mask_phone_number(self, phone_number: str) -> str
static py::object RegexLoggerHandler_mask_phone_number(vrt::Args& a, py::handle self, py::handle phone_number) {
    return mask_method(a, self, phone_number, phone_role());
}

static const char* const kMaskEmailAddressDoc =
    R"(Mask every e-mail address in the text, keeping its first and last two characters.)";

// def mask_email_address(self, email_address: str) -> str
static py::object RegexLoggerHandler_mask_email_address(vrt::Args& a, py::handle self, py::handle email_address) {
    return mask_method(a, self, email_address, email_role());
}

static const char* const kEmitDoc = R"(Replace the record's message by its masked, formatted text.)";

// def emit(self, record: LogRecord)
static py::object RegexLoggerHandler_emit(vrt::Args& a, py::handle self, py::handle record) {
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(pii_regex_process_enabled)))) return py::none();
    const HandlerState& state = vrt::closure<HandlerState>(a);
    py::object message = get_message(record, state);
    py::object masked;
    if (PyUnicode_Check(message.ptr()) && state.own.holds(self)) {
        masked = process_standard(self, message, state);
    } else if (state.own.holds(self, VRT_ID(process_message_using_regex))) {
        masked = process(self, message, state);
    } else {
        masked = vrt::call_method(self, VRT_ID(process_message_using_regex), {message});
    }
    vrt::setattr(record, VRT_ID(msg), masked);
    vrt::setattr(record, VRT_ID(args), py::tuple());
    return py::none();
}

static const char* const kInitRegexPiiLoggingHandlerDoc = R"(Add a new RegexLoggerHandler to the named logger.)";

// def init_regex_pii_logging_handler(logger_name: str, pii_regex_process_enabled: bool = False) -> None
static py::object init_regex_pii_logging_handler(vrt::Args& a, py::handle logger_name,
                                                 py::handle pii_regex_process_enabled) {
    py::object handler = vrt::call(a.global(VRT_ID(RegexLoggerHandler)), {pii_regex_process_enabled});
    py::object logger = vrt::call_method(a.global(VRT_ID(logging)), VRT_ID(getLogger), {logger_name});
    vrt::call_method(logger, VRT_ID(addHandler), {handler});
    return py::none();
}

void exec(vrt::Module& m) {
    m.doc("Logging handler that masks personal data in log records with regular expressions.");
    m.import("logging");
    m.import("re");

    py::object logging = m.get("logging");
    py::object log_record = vrt::getattr(logging, VRT_ID(LogRecord));
    py::object compile = vrt::getattr(m.get("re"), VRT_ID(compile));
    auto pattern = [&](const char* text) { return vrt::call(compile, {py::str(text)}); };
    py::object ktp = pattern(kKtpPattern), npwp = pattern(kNpwpPattern), compact = pattern(kCompactPhonePattern),
               separated = pattern(kSeparatedPhonePattern), email = pattern(kEmailPattern);
    py::list phones;
    phones.append(compact);
    phones.append(separated);

    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool");
    py::object no = py::bool_(false);
    vrt::ClassBuilder c(m, "RegexLoggerHandler", {vrt::getattr(logging, VRT_ID(Handler))}, kRegexLoggerHandlerDoc);
    c.attr("REGEX_KTP", ktp);
    c.attr("REGEX_NPWP", npwp);
    c.attr("REGEX_PHONE_NUMBER", phones);
    c.attr("REGEX_EMAIL_ADDRESS", email);
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("pii_regex_process_enabled", boolean, no)},
                       .body = RegexLoggerHandler___init__});
    std::vector<py::object> methods;
    methods.push_back(c.def("process_message_using_regex", {.params = {vrt::arg("self"), vrt::arg("message", str)},
                                                            .returns = str,
                                                            .body = RegexLoggerHandler_process_message_using_regex,
                                                            .doc = kProcessMessageUsingRegexDoc}));
    methods.push_back(c.def("mask_ktp_number", {.params = {vrt::arg("self"), vrt::arg("ktp_number", str)},
                                                .returns = str,
                                                .body = RegexLoggerHandler_mask_ktp_number,
                                                .doc = kMaskKtpNumberDoc}));
    methods.push_back(c.def("mask_npwp_number", {.params = {vrt::arg("self"), vrt::arg("npwp_number", str)},
                                                 .returns = str,
                                                 .body = RegexLoggerHandler_mask_npwp_number,
                                                 .doc = kMaskNpwpNumberDoc}));
    methods.push_back(c.def("mask_phone_number", {.params = {vrt::arg("self"), vrt::arg("phone_number", str)},
                                                  .returns = str,
                                                  .body = RegexLoggerHandler_mask_phone_number,
                                                  .doc = kMaskPhoneNumberDoc}));
    methods.push_back(c.def("mask_email_address", {.params = {vrt::arg("self"), vrt::arg("email_address", str)},
                                                   .returns = str,
                                                   .body = RegexLoggerHandler_mask_email_address,
                                                   .doc = kMaskEmailAddressDoc}));
    methods.push_back(c.def("emit", {.params = {vrt::arg("self"), vrt::arg("record", log_record)},
                                     .body = RegexLoggerHandler_emit,
                                     .doc = kEmitDoc}));
    py::object cls = c.create();

    // Pinned once the class stands as defined.
    HandlerState state{ktp, npwp, compact, separated, email, phones,
                       vrt::Standard::members(cls, {VRT_ID(process_message_using_regex), VRT_ID(mask_ktp_number),
                                                    VRT_ID(mask_npwp_number), VRT_ID(mask_phone_number),
                                                    VRT_ID(mask_email_address), VRT_ID(REGEX_KTP), VRT_ID(REGEX_NPWP),
                                                    VRT_ID(REGEX_PHONE_NUMBER), VRT_ID(REGEX_EMAIL_ADDRESS)}),
                       vrt::Standard::members(log_record, {VRT_ID(getMessage)})};
    py::object boxed = vrt::box(std::move(state));
    for (const py::object& method : methods) vrt::set_closure(method, boxed);

    m.def({.qualname = "init_regex_pii_logging_handler",
           .params = {vrt::arg("logger_name", str), vrt::arg("pii_regex_process_enabled", boolean, no)},
           .returns = py::none(),
           .body = init_regex_pii_logging_handler,
           .doc = kInitRegexPiiLoggingHandlerDoc});
}

}  // namespace vesk_core::logger::regex_pii_logger_handler
