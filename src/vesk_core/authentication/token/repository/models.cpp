// vesk_core.authentication.token.repository.models: the stored token and the
// token handed out at issue.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::token::repository::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("Token models.");
    m.from_import("datetime", {"datetime"});
    m.from_import("uuid", {"UUID"});
    m.from_import("pydantic", {"BaseModel", "ConfigDict"});

    py::object UUID = m.get("UUID"), BaseModel = m.get("BaseModel");
    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool");

    vrt::ClassBuilder token(m, "Token", {BaseModel}, "Token model.");
    // get_token in the SQL repository turns a DBToken row into this record through
    // repo::to_record.
    token.attr("model_config", repo::from_attributes_config(m));
    // These fields mirror the DBToken columns. id is the token id that also goes into the JWT as
    // its "jti" claim.
    token.annotation("id", UUID);
    token.annotation("user_id", UUID);
    token.annotation("client_id", UUID);
    token.annotation("is_revoked", boolean);
    repo::create_record(token);

    // create_token returns this record: the signed JWT string, token_type "Bearer", and the stored
    // token's id and owner.
    vrt::ClassBuilder complete(m, "TokenComplete", {BaseModel}, "Token model with complete data.");
    complete.attr("model_config", repo::from_attributes_config(m));
    complete.annotation("id", UUID);
    complete.annotation("token", str);
    complete.annotation("token_type", str);
    // expires_at is the host's local wall-clock time without a zone, while the JWT's "exp" is a
    // POSIX second, so the two are not interchangeable.
    complete.annotation("expires_at", m.get("datetime"));
    complete.annotation("is_revoked", boolean);
    complete.annotation("user_id", UUID);
    complete.annotation("client_id", UUID);
    repo::create_record(complete);
}

}  // namespace vesk_core::authentication::token::repository::models
