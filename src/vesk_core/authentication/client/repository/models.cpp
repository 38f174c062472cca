// vesk_core.authentication.client.repository.models: the records of an API
// client.
#include "vesk_core/authentication/repository_support.h"

namespace vesk_core::authentication::client::repository::models {

namespace repo = vesk_core::authentication::repository_support;

// Client is the public form, with the api_key and no secret. ClientBasic holds what a new client
// is created from. ClientModel extends ClientBasic with the active flag and creation time.
void exec(vrt::Module& m) {
    m.doc("Client models.");
    m.from_import("datetime", {"datetime"});
    m.from_import("uuid", {"UUID"});
    m.from_import("pydantic", {"BaseModel", "ConfigDict"});

    py::object UUID = m.get("UUID"), BaseModel = m.get("BaseModel");
    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool");
    py::object optional_datetime = vrt::or_none(m.get("datetime"));

    vrt::ClassBuilder client(m, "Client", {BaseModel}, "Client model for public use.");
    client.annotation("id", UUID);
    client.annotation("name", str);
    client.annotation("api_key", str);
    client.annotation("is_active", boolean);
    // created_at defaults to None, so a Client can be built without a creation time.
    client.annotation("created_at", optional_datetime, py::none());
    repo::create_record(client);

    vrt::ClassBuilder basic(m, "ClientBasic", {BaseModel}, "Client model with only the basic values for validation.");
    // model_config comes from the shared from_attributes_config helper and is inherited by
    // ClientModel, which the SQL store builds from a database row through to_record.
    basic.attr("model_config", repo::from_attributes_config(m));
    basic.annotation("id", UUID);
    basic.annotation("name", str);
    basic.annotation("secret", str);
    py::object client_basic = repo::create_record(basic);

    // As a subclass of ClientBasic, ClientModel also carries id, name and secret. Of the three
    // records, only it holds both the secret and the active flag.
    vrt::ClassBuilder model(m, "ClientModel", {client_basic}, "Client model for internal purposes.");
    model.annotation("is_active", boolean);
    model.annotation("created_at", optional_datetime, py::none());
    repo::create_record(model);
}

}  // namespace vesk_core::authentication::client::repository::models
