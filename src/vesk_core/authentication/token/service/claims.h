// What token verification and revocation share: resolving the calling
// client, decoding the access token and reading its subject and token id.
// The names used are looked up among the calling module's globals.
#pragma once

#include "runtime/runtime.h"

namespace vesk_core::authentication::token::service {

struct AccessToken {
    py::object client;   // the client resolved from the API key
    py::object payload;  // the decoded claims
    py::object sub;      // "sub" and "jti", both present and non-empty
    py::object jti;
};

// The claim as payload.get(name): an absent claim is None.
inline py::object claim(py::handle payload, PyObject* name) {
    if (PyDict_CheckExact(payload.ptr())) {
        PyObject* value = PyDict_GetItemWithError(payload.ptr(), name);
        if (!value && PyErr_Occurred()) vrt::throw_error();
        return value ? vrt::borrow(value) : py::none();
    }
    return vrt::call_method(payload, VRT_ID(get), {name});
}

// The message of the JWTClaimsError raised for a token without a usable
// "sub", "jti" or "exp".
inline constexpr const char* kInvalidClaims = "Invalid token claims.";

// Steps shared by both services, in order: the client of `api_key` (its
// lookup's errors pass through; a false result is "Client not found."), the
// settings, jwt.decode with the configured key and only the configured
// algorithm, then "sub" and "jti", each of which must be truthy.
inline AccessToken read_access_token(vrt::Args& a, py::handle self, py::handle api_key, py::handle access_token) {
    AccessToken t;
    py::object client_aware_service = vrt::getattr(self, VRT_ID(client_aware_service));
    t.client = vrt::call_method(client_aware_service, VRT_ID(get_client_by_api_key), {api_key});
    if (!vrt::truthy(t.client)) a.raise(VRT_ID(InvalidClientException), "Client not found.");
    py::object settings = vrt::call(a.global(VRT_ID(AuthenticationDbSettings)), {});
    py::object decode = vrt::getattr(a.global(VRT_ID(jwt)), VRT_ID(decode));
    py::object key = vrt::getattr(settings, VRT_ID(auth_secret_key));
    py::list algorithms(1);
    algorithms[0] = vrt::getattr(settings, VRT_ID(auth_algorithm));
    t.payload = vrt::call_kw(decode, {access_token, key}, {{"algorithms", algorithms}});
    t.sub = claim(t.payload, VRT_ID(sub));
    t.jti = claim(t.payload, VRT_ID(jti));
    if (!vrt::truthy(t.sub) || !vrt::truthy(t.jti)) a.raise(VRT_ID(JWTClaimsError), kInvalidClaims);
    return t;
}

// token_repository.<operation>(client_id=client.id, user_id=UUID(sub), token_id=UUID(jti))
inline py::object call_repository(vrt::Args& a, py::handle self, PyObject* operation, const AccessToken& t) {
    py::object method = vrt::getattr(vrt::getattr(self, VRT_ID(token_repository)), operation);
    py::object client_id = vrt::getattr(t.client, VRT_ID(id));
    py::object user_id = vrt::call(a.global(VRT_ID(UUID)), {t.sub});
    py::object token_id = vrt::call(a.global(VRT_ID(UUID)), {t.jti});
    return vrt::call_kw(method, {}, {{"client_id", client_id}, {"user_id", user_id}, {"token_id", token_id}});
}

// (self, token_repository: BaseRepository, client_aware_service: ClientAwareService)
inline std::vector<vrt::Param> token_reader_params(vrt::Module& m) {
    return {vrt::arg("self"), vrt::arg("token_repository", m.get("BaseRepository")),
            vrt::arg("client_aware_service", m.get("ClientAwareService"))};
}

// (self, api_key: str, access_token: str)
inline std::vector<vrt::Param> token_call_params() {
    py::object str = vrt::builtin("str");
    return {vrt::arg("self"), vrt::arg("api_key", str), vrt::arg("access_token", str)};
}

}  // namespace vesk_core::authentication::token::service
