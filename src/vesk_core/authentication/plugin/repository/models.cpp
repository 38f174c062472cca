// vesk_core.authentication.plugin.repository.models: the records of a
// third-party integration of a user of an API client.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::plugin::repository::models {

namespace repo = vesk_core::authentication::repository_support;

// The five fields every integration record declares.
static void basic_fields(vrt::Module& m, vrt::ClassBuilder& c) {
    // id is the only optional field here. It defaults to None through Field(default=None), so a
    // record can exist before the store assigns its key; the other four fields are required.
    py::object UUID = m.get("UUID"), str = vrt::builtin("str");
    py::object no_id = vrt::call_kw(m.get("Field"), {}, {{"default", Py_None}});
    c.annotation("id", vrt::or_none(UUID), no_id);
    c.annotation("client_id", UUID);
    c.annotation("user_id", UUID);
    c.annotation("connector", str);
    c.annotation("user_identifier", str);
}

void exec(vrt::Module& m) {
    m.doc("Models for third-party integration.");
    m.from_import("uuid", {"UUID"});
    m.from_import("pydantic", {"BaseModel", "ConfigDict", "Field"});

    vrt::ClassBuilder basic(m, "ThirdPartyIntegrationAuthBasic", {m.get("BaseModel")},
                            "Third-party integration auth basic model.");
    basic_fields(m, basic);
    py::object integration_basic = repo::create_record(basic);

    // The full record extends the basic one with the credential fields. from_attributes lets
    // model_validate read a mapped row's attributes, which is how the SQL repository's to_record
    // builds these records.
    vrt::ClassBuilder full(m, "ThirdPartyIntegrationAuth", {integration_basic}, "Third-party integration auth model.");
    full.attr("model_config", repo::from_attributes_config(m));
    // The five basic fields are declared again on the subclass, so its own annotations list them
    // ahead of auth_string and auth_scopes.
    basic_fields(m, full);
    py::object str = vrt::builtin("str");
    full.annotation("auth_string", str);
    full.annotation("auth_scopes", vrt::getitem(vrt::builtin("list"), str));
    repo::create_record(full);
}

}  // namespace vesk_core::authentication::plugin::repository::models
