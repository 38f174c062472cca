// vesk_core.authentication.user.repository.models: the records of a user of
// an API client.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::user::repository::models {

namespace repo = vesk_core::authentication::repository_support;

void exec(vrt::Module& m) {
    m.doc("User models.");
    m.from_import("uuid", {"UUID"});
    m.from_import("pydantic", {"BaseModel", "ConfigDict"});
    m.from_import("vesk_core.authentication.plugin.repository.models", {"ThirdPartyIntegrationAuthBasic"});

    py::object UUID = m.get("UUID"), BaseModel = m.get("BaseModel");
    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool");

    // UserBasic carries the three parts decoded from a user key. Here secret is the plain secret,
    // not the stored hash, and all three fields are required.
    vrt::ClassBuilder basic(m, "UserBasic", {BaseModel}, "User model with the values a user key carries.");
    basic.annotation("id", UUID);
    basic.annotation("identifier", str);
    basic.annotation("secret", str);
    repo::create_record(basic);

    vrt::ClassBuilder user(m, "User", {BaseModel}, "User model without any secret.");
    // The from_attributes configuration is set on User, and UserModel and UserComplete inherit it
    // as pydantic subclasses.
    user.attr("model_config", repo::from_attributes_config(m));
    // id alone is optional, with a default of None. The other four fields must be given.
    user.annotation("id", vrt::or_none(UUID), py::none());
    user.annotation("identifier", str);
    user.annotation("secret_preview", str);
    user.annotation("is_active", boolean);
    user.annotation("client_id", UUID);
    py::object user_class = repo::create_record(user);

    // In UserModel, secret holds the stored hash when read. create_user_service replaces it with
    // the full user key in the record it returns.
    vrt::ClassBuilder model(m, "UserModel", {user_class}, "User model as stored, with the stored secret.");
    model.annotation("secret", str);
    repo::create_record(model);

    // UserComplete extends User, not UserModel, so it carries the integrations but no secret.
    vrt::ClassBuilder complete(m, "UserComplete", {user_class}, "User model with the user's integrations.");
    complete.annotation("integrations", vrt::getitem(vrt::builtin("list"), m.get("ThirdPartyIntegrationAuthBasic")));
    repo::create_record(complete);
}

}  // namespace vesk_core::authentication::user::repository::models
