// vesk_core.authentication.client.helper.helper: the codec of client API
// keys. A key is "sk-client-" + Base64(id) + "." + Base64(name) + "." +
// secret; parsing drops as many characters as the prefix has, splits the
// rest at every "." and reads the first three segments. Every failure to
// parse a key ends in InvalidClientException.
//
// Keys that are exact str objects are sliced and split directly; anything
// else goes through its own slicing and `split`, as `key[n:].split(d)` would.
#include "runtime/runtime.h"

namespace vesk_core::authentication::client::helper::helper {

static const char* const kGenerateSecretDoc = R"(Generate a new client secret.

        Returns:
            str: 32 random bytes as URL-safe Base64 text without padding.
        )";

static const char* const kBuildApiKeyDoc = R"(Build the API key of a client.

        Args:
            client (ClientBasic): The client, with its id, name and secret.

        Returns:
            str: The API key.
        )";

static const char* const kToClientDoc = R"(Parse an API key into the client it names.

        Args:
            api_key (str): The API key.

        Returns:
            ClientBasic: The id, name and secret carried by the key.

        Raises:
            InvalidClientException: If the key cannot be parsed.
        )";

static const char* const kSegmentizeDoc = R"(Split an API key into its segments after the prefix.

        Args:
            api_key (str): The API key.

        Returns:
            list[str]: The segments, at least three.

        Raises:
            InvalidClientException: If the key has fewer than three segments.
        )";

// def generate_secret(self) -> str
static py::object ClientHelper_generate_secret(vrt::Args& a, py::handle self) {
    // API_KEY_LENGTH is read through self on each call, so a subclass or an instance can change
    // it; with the class value 32, secrets.token_urlsafe(32) gives 32 random bytes as 43 URL-safe
    // characters.
    py::object length = vrt::getattr(self, VRT_ID(API_KEY_LENGTH));
    // a.global reads the module's `secrets` binding, which exec sets up by importing the module.
    return vrt::call_method(a.global(VRT_ID(secrets)), VRT_ID(token_urlsafe), {length});
}

// def build_api_key(self, client: ClientBasic) -> str
static py::object ClientHelper_build_api_key(vrt::Args& a, py::handle self, py::handle client) {
    // self.API_KEY_PREFIX + self.DELIMITER.join([encode_base64(client.id), encode_base64(client.name), client.secret])
    py::object prefix = vrt::getattr(self, VRT_ID(API_KEY_PREFIX));
    py::object delimiter = vrt::getattr(self, VRT_ID(DELIMITER));
    py::object encode = a.global(VRT_ID(encode_base64));
    // The id and the name are Base64-encoded, but the secret is joined as it is. A secret from
    // generate_secret uses only URL-safe Base64 characters, none of which is ".", so it stays a
    // single segment when the key is split.
    py::object id_segment = vrt::call(encode, {vrt::getattr(client, VRT_ID(id))});
    py::object name_segment = vrt::call(encode, {vrt::getattr(client, VRT_ID(name))});
    py::object secret = vrt::getattr(client, VRT_ID(secret));
    // PyList_SET_ITEM steals a reference, hence each release(). All three values are computed
    // before the list is filled, so nothing can raise while a slot is still empty.
    py::list segments(3);
    PyList_SET_ITEM(segments.ptr(), 0, id_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 1, name_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, secret.release().ptr());
    // An exact str delimiter is joined directly; anything else gets its own join method, as
    // `delimiter.join(segments)` would.
    py::object joined = PyUnicode_CheckExact(delimiter.ptr())
                            ? vrt::check(PyUnicode_Join(delimiter.ptr(), segments.ptr()))
                            : vrt::call_method(delimiter, VRT_ID(join), {segments});
    // This is the Python `+`, for example "sk-client-" + "aWQ.bmFtZQ.s3cr3t". The prefix is read
    // again at each call, like the delimiter.
    return vrt::check(PyNumber_Add(prefix.ptr(), joined.ptr()));
}

// def _segmentize(self, api_key: str) -> list[str]
static py::object ClientHelper__segmentize(vrt::Args& a, py::handle self, py::handle api_key) {
    // With the class prefix, skip is 10. The key's first characters are dropped, not compared with
    // the prefix.
    Py_ssize_t skip = vrt::len(vrt::getattr(self, VRT_ID(API_KEY_PREFIX)));

    // api_key[len(prefix):]
    py::object rest;
    if (PyUnicode_CheckExact(api_key.ptr())) {
        // PyUnicode_Substring clamps the end to the key's length. A key shorter than the prefix
        // gives an empty string, which splits to [''] and fails the count check below.
        rest = vrt::check(PyUnicode_Substring(api_key.ptr(), skip, PY_SSIZE_T_MAX));
    } else {
        py::object start = vrt::check(PyLong_FromSsize_t(skip));
        // slice(skip, None, None) is `key[skip:]` for keys that are not exact str objects.
        py::object slice = vrt::check(PySlice_New(start.ptr(), nullptr, nullptr));
        rest = vrt::getitem(api_key, slice);
    }
    // .split(self.DELIMITER)
    py::object delimiter = vrt::getattr(self, VRT_ID(DELIMITER));
    // A maxsplit of -1 means no limit, as `str.split(d)` has by default.
    py::object segments = PyUnicode_CheckExact(rest.ptr()) && PyUnicode_CheckExact(delimiter.ptr())
                              ? vrt::check(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1))
                              : vrt::call_method(rest, VRT_ID(split), {delimiter});
    // len() is needed only when a custom split returns something other than an exact list.
    Py_ssize_t count = PyList_CheckExact(segments.ptr()) ? PyList_GET_SIZE(segments.ptr()) : vrt::len(segments);
    // "sk-client-aWQ.bmFtZQ" has two segments and is rejected. Extra segments beyond the third are
    // allowed and ignored by parse.
    if (count < 3) a.raise(VRT_ID(InvalidClientException), "Invalid API Key.");
    return segments;
}

// segments[index]
static py::object segment(py::handle segments, Py_ssize_t index) {
    // The bound check keeps the fast path inside the list. Otherwise `segments[index]` is used,
    // and any error it raises is wrapped by to_client.
    if (PyList_CheckExact(segments.ptr()) && index < PyList_GET_SIZE(segments.ptr())) {
        return vrt::borrow(PyList_GET_ITEM(segments.ptr(), index));
    }
    py::object key = vrt::check(PyLong_FromSsize_t(index));
    return vrt::getitem(segments, key);
}

// The parse itself, unguarded.
static py::object parse(vrt::Args& a, py::handle self, py::handle api_key) {
    // _segmentize is called through self, so an override on a subclass or an instance is used.
    py::object segments = vrt::call_method(self, VRT_ID(_segmentize), {api_key});
    py::object decode = a.global(VRT_ID(decode_base64));
    py::object client_id = vrt::call(decode, {segment(segments, 0)});
    py::object name = vrt::call(decode, {segment(segments, 1)});
    py::object secret = segment(segments, 2);
    // The decoded id must be text that uuid.UUID accepts; the ValueError it raises otherwise is
    // turned into InvalidClientException by to_client.
    py::object id = vrt::call_method(a.global(VRT_ID(uuid)), VRT_ID(UUID), {client_id});
    return vrt::call_kw(a.global(VRT_ID(ClientBasic)), {}, {{"id", id}, {"name", name}, {"secret", secret}});
}

// def to_client(self, api_key: str) -> ClientBasic
static py::object ClientHelper_to_client(vrt::Args& a, py::handle self, py::handle api_key) {
    // Every error from the parse (bad Base64, a bad UUID, a failing ClientBasic) reaches the
    // handler below.
    try {
        return parse(a, self, api_key);
    } catch (...) {
        // except InvalidClientException: raise
        // except Exception as e: raise InvalidClientException(str(e)) from e
        vrt::Error e = vrt::caught();
        py::object invalid_client = a.global(VRT_ID(InvalidClientException));
        // InvalidClientException is re-raised unchanged, and so is anything not derived from
        // Exception, such as KeyboardInterrupt. Only the remaining errors are wrapped.
        if (e.matches(invalid_client) || !e.matches(PyExc_Exception)) e.raise();
        // If str(e) itself fails, that new error propagates instead of InvalidClientException.
        py::object message = vrt::check(PyObject_Str(e.value().ptr()));
        vrt::raise_from(vrt::call(invalid_client, {message}), e.value());
    }
}

// The imports below bind the module globals that the method bodies read through a.global at each
// call.
void exec(vrt::Module& m) {
    m.doc("Client API-key codec.");
    m.import("secrets");
    m.import("uuid");
    m.from_import("vesk_core.authentication.client.repository.models", {"ClientBasic"});
    m.from_import("vesk_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    m.from_import("vesk_core.exception", {"InvalidClientException"});

    py::object str = vrt::builtin("str");
    py::object client_basic = m.get("ClientBasic");
    // `list[str]`, made by subscripting list, is the return annotation of _segmentize.
    py::object str_list = vrt::getitem(reinterpret_cast<PyObject*>(&PyList_Type), str);

    vrt::ClassBuilder c(m, "ClientHelper", {}, "Client helper functions.");
    // These constants are class attributes read through self, so a subclass or an instance can
    // override any of them.
    c.attr("API_KEY_PREFIX", py::str("sk-client-"));
    c.attr("API_KEY_LENGTH", py::int_(32));
    c.attr("DELIMITER", py::str("."));
    c.def("generate_secret", {.params = {vrt::arg("self")},
                              .returns = str,
                              .body = ClientHelper_generate_secret,
                              .doc = kGenerateSecretDoc});
    c.def("build_api_key", {.params = {vrt::arg("self"), vrt::arg("client", client_basic)},
                            .returns = str,
                            .body = ClientHelper_build_api_key,
                            .doc = kBuildApiKeyDoc});
    c.def("to_client", {.params = {vrt::arg("self"), vrt::arg("api_key", str)},
                        .returns = client_basic,
                        .body = ClientHelper_to_client,
                        .doc = kToClientDoc});
    c.def("_segmentize", {.params = {vrt::arg("self"), vrt::arg("api_key", str)},
                          .returns = str_list,
                          .body = ClientHelper__segmentize,
                          .doc = kSegmentizeDoc});
    c.create();
}

}  // namespace vesk_core::authentication::client::helper::helper
