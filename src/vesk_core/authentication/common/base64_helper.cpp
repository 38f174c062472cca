// vesk_core.authentication.common.base64_helper: URL-safe Base64 text
// without "=" padding, over the UTF-8 form of a value's text.
//
// While the module's `base64` global is still the standard module with its
// own urlsafe_b64encode / urlsafe_b64decode, and the functions those call
// (base64's b64encode / b64decode, binascii's b2a_base64 / a2b_base64) are
// still its own, the work is done here directly; otherwise (a patched global
// or library function) the calls go through whatever is bound. Input
// that the direct decoder does not handle byte for byte as the standard
// library does (characters outside the URL-safe alphabet, a length one more
// than a multiple of four, anything that is not exact text) takes the
// library's own path, so its errors are the library's errors.
#include "runtime/runtime.h"

#include <string>

namespace vesk_core::authentication::common::base64_helper {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a URL-safe alphabet character, or -1.
static int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Each function's closure pins what its library call runs through, as the
// module found it: the `base64` global and its codec function, the function
// of base64 that one calls (b64encode or b64decode), and base64's `binascii`
// global with the binascii function that does the work. The fast paths run
// only while all of them still stand.
struct Codec {
    vrt::Standard function;  // base64.urlsafe_b64encode or base64.urlsafe_b64decode
    vrt::Standard base;      // base64's b64encode or b64decode
    vrt::Standard binascii;  // base64's binascii, and binascii.b2a_base64 or binascii.a2b_base64
};
static bool standard_codec(vrt::Args& a) {
    const Codec& codec = vrt::closure<Codec>(a);
    return codec.function.holds() && codec.base.holds() && codec.binascii.holds();
}

// urlsafe_b64encode(text.encode("utf-8")).decode("utf-8").strip("=")
static py::object encode_through(py::handle urlsafe_b64encode, py::handle text) {
    py::object raw = vrt::call_method(text, VRT_ID(encode), {py::str("utf-8")});
    py::object decoded = vrt::call_method(vrt::call(urlsafe_b64encode, {raw}), VRT_ID(decode), {py::str("utf-8")});
    return vrt::call_method(decoded, VRT_ID(strip), {py::str("=")});
}

// def encode_base64(to_encode: Any) -> str
static py::object encode_base64(vrt::Args& a, py::handle to_encode) {
    if (!standard_codec(a)) {
        py::object encode = vrt::getattr(a.global(VRT_ID(base64)), VRT_ID(urlsafe_b64encode));
        return encode_through(encode, vrt::check(PyObject_Str(to_encode.ptr())));
    }
    py::object text = vrt::check(PyObject_Str(to_encode.ptr()));
    if (!PyUnicode_CheckExact(text.ptr())) {
        // A str subclass returned by __str__ may encode in its own way.
        return encode_through(vrt::closure<Codec>(a).function.value(), text);
    }
    // The UTF-8 bytes: ASCII text is its own encoding.
    py::object utf8;
    const unsigned char* data;
    Py_ssize_t n;
    if (PyUnicode_IS_ASCII(text.ptr())) {
        data = PyUnicode_1BYTE_DATA(text.ptr());
        n = PyUnicode_GET_LENGTH(text.ptr());
    } else {
        utf8 = vrt::check(PyUnicode_AsUTF8String(text.ptr()));
        data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8.ptr()));
        n = PyBytes_GET_SIZE(utf8.ptr());
    }
    Py_ssize_t full = n / 3, rest = n % 3;
    Py_ssize_t out_len = full * 4 + (rest ? rest + 1 : 0);
    py::object result = vrt::check(PyUnicode_New(out_len, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result.ptr());
    for (Py_ssize_t i = 0; i < full; i++, data += 3) {
        unsigned v = (unsigned(data[0]) << 16) | (unsigned(data[1]) << 8) | data[2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (rest == 1) {
        unsigned v = unsigned(data[0]) << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (unsigned(data[0]) << 16) | (unsigned(data[1]) << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
    }
    return result;
}

// The library's path: urlsafe_b64decode(to_decode + "=" * (4 - len % 4)),
// then UTF-8.
static py::object decode_generic(vrt::Args& a, py::handle to_decode) {
    Py_ssize_t n = vrt::len(to_decode);
    py::object padding = vrt::check(PyUnicode_FromStringAndSize("====", 4 - n % 4));
    py::object padded = vrt::check(PyNumber_Add(to_decode.ptr(), padding.ptr()));
    py::object raw = vrt::call_method(a.global(VRT_ID(base64)), VRT_ID(urlsafe_b64decode), {padded});
    return vrt::call_method(raw, VRT_ID(decode), {py::str("utf-8")});
}

// def decode_base64(to_decode: str) -> str
static py::object decode_base64(vrt::Args& a, py::handle to_decode) {
    if (!PyUnicode_CheckExact(to_decode.ptr()) || !PyUnicode_IS_ASCII(to_decode.ptr()) ||
        !standard_codec(a)) {
        return decode_generic(a, to_decode);
    }
    const unsigned char* in = PyUnicode_1BYTE_DATA(to_decode.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(to_decode.ptr());
    // Trailing "=" that the text still carries are padding, as the library
    // reads them; any other character outside the alphabet goes to it.
    Py_ssize_t m = n;
    while (m > 0 && in[m - 1] == '=') m--;
    if (m % 4 == 1 || (n - m) > 2) return decode_generic(a, to_decode);
    std::string out;
    out.resize(static_cast<size_t>(m / 4 * 3 + 2));
    char* o = out.data();
    Py_ssize_t i = 0;
    for (; i + 4 <= m; i += 4) {
        int s0 = sextet(in[i]), s1 = sextet(in[i + 1]), s2 = sextet(in[i + 2]), s3 = sextet(in[i + 3]);
        if ((s0 | s1 | s2 | s3) < 0) return decode_generic(a, to_decode);
        unsigned v = (unsigned(s0) << 18) | (unsigned(s1) << 12) | (unsigned(s2) << 6) | unsigned(s3);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>((v >> 8) & 0xff);
        *o++ = static_cast<char>(v & 0xff);
    }
    Py_ssize_t tail = m - i;
    if (tail) {
        int s0 = sextet(in[i]), s1 = sextet(in[i + 1]), s2 = tail == 3 ? sextet(in[i + 2]) : 0;
        if ((s0 | s1 | s2) < 0) return decode_generic(a, to_decode);
        unsigned v = (unsigned(s0) << 18) | (unsigned(s1) << 12) | (unsigned(s2) << 6);
        *o++ = static_cast<char>(v >> 16);
        if (tail == 3) *o++ = static_cast<char>((v >> 8) & 0xff);
    }
    return vrt::check(PyUnicode_DecodeUTF8(out.data(), o - out.data(), "strict"));
}

void exec(vrt::Module& m) {
    m.import("base64");
    m.from_import("typing", {"Any"});

    py::object str = vrt::builtin("str");
    // The library module's own globals, which its codec functions read.
    const vrt::Module base64(m.get("base64"));

    py::object encode = m.def({.qualname = "encode_base64",
                               .params = {vrt::arg("to_encode", m.get("Any"))},
                               .returns = str,
                               .body = encode_base64,
                               .doc = "This function will trim the '=' padding."});
    vrt::set_closure(encode, vrt::box(Codec{vrt::Standard::global(m, "base64", VRT_ID(urlsafe_b64encode)),
                                            vrt::Standard::global(base64, "b64encode"),
                                            vrt::Standard::global(base64, "binascii", VRT_ID(b2a_base64))}));

    py::object decode = m.def({.qualname = "decode_base64",
                               .params = {vrt::arg("to_decode", str)},
                               .returns = str,
                               .body = decode_base64,
                               .doc = "Note that the string will be padded with '=' to make it a multiple of 4."});
    vrt::set_closure(decode, vrt::box(Codec{vrt::Standard::global(m, "base64", VRT_ID(urlsafe_b64decode)),
                                            vrt::Standard::global(base64, "b64decode"),
                                            vrt::Standard::global(base64, "binascii", VRT_ID(a2b_base64))}));
}

}  // namespace vesk_core::authentication::common::base64_helper
