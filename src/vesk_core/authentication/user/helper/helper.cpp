// vesk_core.authentication.user.helper.helper: the user key codec. A user key
// is "sk-user-" + Base64(user id) + "." + Base64(identifier) + "." + secret;
// this class writes it, reads it back and makes the secrets of new users.
// Reading reports every failure as UnauthorizedException with the text of
// the underlying error, chained to it.
#include "runtime/runtime.h"

namespace vesk_core::authentication::user::helper::helper {

// def generate_secret(self) -> str
static py::object UserHelper_generate_secret(vrt::Args& a, py::handle self) {
    // The byte count is read through self, so an instance or subclass value of SECRET_LENGTH
    // overrides the class's 32. secrets.token_urlsafe returns base64url text of that many random
    // bytes, 43 characters for 32 bytes, with no "." in it, so the secret survives the later split
    // on DELIMITER.
    py::object token_urlsafe = vrt::getattr(a.global(VRT_ID(secrets)), VRT_ID(token_urlsafe));
    py::object length = vrt::getattr(self, VRT_ID(SECRET_LENGTH));
    return vrt::call(token_urlsafe, {length});
}

// def build_api_key(self, user: UserModel) -> str
static py::object UserHelper_build_api_key(vrt::Args& a, py::handle self, py::handle user) {
    // encode_base64 is fetched from the module globals again before each use, so each call sees
    // the current binding.
    py::object encode = a.global(VRT_ID(encode_base64));
    py::object user_id = vrt::call(encode, {vrt::getattr(user, VRT_ID(id))});
    encode = a.global(VRT_ID(encode_base64));
    py::object identifier = vrt::call(encode, {vrt::getattr(user, VRT_ID(identifier))});
    // f"{self.SECRET_PREFIX}{self.DELIMITER.join([user_id, identifier, user.secret])}"
    py::object prefix = vrt::format(vrt::getattr(self, VRT_ID(SECRET_PREFIX)));
    // The segments go in the order user id, identifier, secret, which is the order to_user reads
    // back as indexes 0, 1 and 2. For example, prefix "sk-user-" with segments A, B and S gives
    // "sk-user-A.B.S".
    py::object join = vrt::getattr(vrt::getattr(self, VRT_ID(DELIMITER)), VRT_ID(join));
    py::list segments(3);
    segments[0] = user_id;
    segments[1] = identifier;
    segments[2] = vrt::getattr(user, VRT_ID(secret));
    py::object joined = vrt::call(join, {segments});
    return vrt::concat({prefix, vrt::format(joined)});
}

// segments[i] of the list that _segmentize gave
static py::object segment(py::handle segments, Py_ssize_t i) {
    // Exact lists are indexed directly. Any other sequence, or an index past the end, goes through
    // the generic item lookup, which raises IndexError for a short list.
    if (PyList_CheckExact(segments.ptr()) && i < PyList_GET_SIZE(segments.ptr())) {
        return vrt::borrow(PyList_GET_ITEM(segments.ptr(), i));
    }
    return vrt::getitem(segments, py::int_(i));
}

// def to_user(self, secret_key: str) -> UserBasic
static py::object UserHelper_to_user(vrt::Args& a, py::handle self, py::handle secret_key) {
    // Every exception from here on is caught and raised again as UnauthorizedException, including
    // the "Invalid token." one from _segmentize. Its message becomes the str of the original
    // error.
    try {
        py::object segments = vrt::call_method(self, VRT_ID(_segmentize), {secret_key});
        py::object decode = a.global(VRT_ID(decode_base64));
        py::object user_id = vrt::call(decode, {segment(segments, 0)});
        decode = a.global(VRT_ID(decode_base64));
        py::object identifier = vrt::call(decode, {segment(segments, 1)});
        // The secret segment stays as the raw text. Segments after the third are dropped, so
        // "sk-user-A.B.C.D" yields the secret "C".
        py::object secret = segment(segments, 2);
        py::object UserBasic = a.global(VRT_ID(UserBasic));
        py::object UUID = a.global(VRT_ID(UUID));
        // The decoded first segment must be text that UUID accepts; otherwise the ValueError is
        // turned into UnauthorizedException below.
        py::object id = vrt::call(UUID, {user_id});
        return vrt::call_kw(UserBasic, {}, {{"id", id}, {"identifier", identifier}, {"secret", secret}});
    } catch (...) {
        vrt::Error e = vrt::caught(PyExc_Exception);
        py::object message = vrt::check(PyObject_Str(e.value().ptr()));
        // raise_from chains the new exception to the caught one, as `raise ... from e` would.
        vrt::raise_from(vrt::call(a.global(VRT_ID(UnauthorizedException)), {message}), e.value());
    }
}

// def _segmentize(self, api_key: str) -> list[str]
static py::object UserHelper__segmentize(vrt::Args& a, py::handle self, py::handle api_key) {
    // Only the prefix's length is used. The key's first len(SECRET_PREFIX) characters, 8 for
    // "sk-user-", are skipped by count, and their content is not compared.
    Py_ssize_t start = vrt::len(vrt::getattr(self, VRT_ID(SECRET_PREFIX)));
    // api_key[len(self.SECRET_PREFIX):].split(self.DELIMITER)
    py::object rest;
    if (PyUnicode_CheckExact(api_key.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(api_key.ptr());
        // The start is clamped to the length, matching Python slice semantics. A key "sk-u" of
        // length 4 gives start 4, so rest is "", the split yields [""], and the count check below
        // refuses it.
        rest = vrt::check(PyUnicode_Substring(api_key.ptr(), start < length ? start : length, length));
    } else {
        // Other objects are sliced with a slice(start, None, None) object, the same as
        // api_key[start:].
        py::object from = vrt::check(PyLong_FromSsize_t(start));
        py::object cut = vrt::check(PySlice_New(from.ptr(), nullptr, nullptr));
        rest = vrt::getitem(api_key, cut);
    }
    py::object segments;
    if (PyUnicode_CheckExact(rest.ptr())) {
        py::object delimiter = vrt::getattr(self, VRT_ID(DELIMITER));
        // A maxsplit of -1 splits at every delimiter, as str.split(delimiter) does.
        segments = PyUnicode_CheckExact(delimiter.ptr()) ? vrt::check(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1))
                                                         : vrt::call_method(rest, VRT_ID(split), {delimiter});
    } else {
        py::object split = vrt::getattr(rest, VRT_ID(split));
        segments = vrt::call(split, {vrt::getattr(self, VRT_ID(DELIMITER))});
    }
    // At least three segments are required. "sk-user-a.b" gives ["a", "b"] and is refused; more
    // than three pass.
    if (vrt::len(segments) < 3) a.raise(VRT_ID(UnauthorizedException), "Invalid token.");
    return segments;
}

void exec(vrt::Module& m) {
    m.import("secrets");
    m.from_import("uuid", {"UUID"});
    m.from_import("vesk_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    m.from_import("vesk_core.authentication.user.repository.models", {"UserBasic", "UserModel"});
    m.from_import("vesk_core.exception", {"UnauthorizedException"});

    py::object str = vrt::builtin("str");
    vrt::ClassBuilder c(m, "UserHelper");
    // These class attributes are read through self by every method, so they can be overridden per
    // instance or subclass.
    c.attr("SECRET_PREFIX", py::str("sk-user-"));
    c.attr("SECRET_LENGTH", py::int_(32));
    c.attr("DELIMITER", py::str("."));
    c.def("generate_secret", {.params = {vrt::arg("self")}, .returns = str, .body = UserHelper_generate_secret});
    c.def("build_api_key", {.params = {vrt::arg("self"), vrt::arg("user", m.get("UserModel"))},
                            .returns = str,
                            .body = UserHelper_build_api_key});
    c.def("to_user", {.params = {vrt::arg("self"), vrt::arg("secret_key", str)},
                      .returns = m.get("UserBasic"),
                      .body = UserHelper_to_user});
    // The list[str] annotation is built by subscripting the builtin list with str.
    py::object list_of_str = vrt::getitem(vrt::builtin("list"), str);
    c.def("_segmentize", {.params = {vrt::arg("self"), vrt::arg("api_key", str)},
                          .returns = list_of_str,
                          .body = UserHelper__segmentize});
    c.create();
}

}  // namespace vesk_core::authentication::user::helper::helper
