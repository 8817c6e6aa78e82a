/*
 * Keeps tool definitions in a map keyed by their own name and converts them to and from JSON. The
 * constructor fills the map through register_tool, the same way later entries get in; get lends a
 * pointer into the map, while list copies. The parsers check the shape before they read a value,
 * so bad input gives an error and not an exception.
 */
#include "rpc/tools_catalog.hpp"

namespace velkor::rpc::tools {

namespace {

Json empty_object_schema() {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    return schema;
}

}  // namespace

Json to_json(const ToolLocation& location) {
    if (!location.named) return "builtin";
    Json out = Json::object();
    out["named"] = *location.named;
    return out;
}

Json to_json(const ToolDefinition& definition) {
    Json out = Json::object();
    out["name"] = definition.name;
    out["description"] = definition.description;
    out["input_schema"] = definition.input_schema;
    out["location"] = to_json(definition.location);
    return out;
}

util::Result<ToolLocation> location_from_json(const Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>() == "builtin") return ToolLocation{};
    // The size test refuses extra keys, so {"named":"a","x":1} fails.
    if (value.is_object() && value.size() == 1 && value.contains("named") && value["named"].is_string())
        return ToolLocation{value["named"].get<std::string>()};
    return util::fail("invalid type: expected enum ToolLocation");
}

util::Result<ToolDefinition> definition_from_json(const Json& value) {
    const auto text = [&](const char* key) { return value.contains(key) && value[key].is_string(); };
    // The object test comes first because the key lookups after it need an object. Extra keys are
    // ignored here, and input_schema may be any JSON value.
    if (!value.is_object() || !text("name") || !text("description") || !value.contains("input_schema") ||
        !value.contains("location"))
        return util::fail("invalid type: expected struct ToolDefinition");
    auto location = location_from_json(value["location"]);
    if (!location) return util::fail(location.error());
    return ToolDefinition{value["name"].get<std::string>(), value["description"].get<std::string>(),
                          value["input_schema"], std::move(*location)};
}

ToolsCatalog::ToolsCatalog() {
    register_tool({"system_status", "Retrieve local host machine resource utilization and OS parameters",
                   empty_object_schema(), ToolLocation{}});
    register_tool({"vault_status", "Check secure vault statistics and active pairing states", empty_object_schema(),
                   ToolLocation{}});
}

void ToolsCatalog::register_tool(ToolDefinition definition) {
    // Copied out first, since the definition is moved from in the next call.
    std::string key = definition.name;
    tools_.insert_or_assign(std::move(key), std::move(definition));
}

const ToolDefinition* ToolsCatalog::get(std::string_view name) const {
    // Adding other tools leaves the returned pointer valid, as an unordered_map does not move its
    // elements; registering the same name again changes what it points to.
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : &it->second;
}

std::vector<ToolDefinition> ToolsCatalog::list() const {
    std::vector<ToolDefinition> out;
    out.reserve(tools_.size());
    for (const auto& [name, definition] : tools_) out.push_back(definition);
    return out;
}

}  // namespace velkor::rpc::tools
