#pragma once
// An in-memory catalogue of tool definitions (name, one-sentence description, JSON Schema of the
// input, location), created with the two built-in definitions "system_status" and
// "vault_status". Nothing in the core consults it yet; it has no lock of its own.

#include "util/error.hpp"
#include "util/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velkor::rpc::tools {

using util::Json;

// Where a tool runs: the built-in place (no data), or a named one.
struct ToolLocation {
    std::optional<std::string> named;  // nothing: built in
    bool operator==(const ToolLocation&) const = default;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    Json input_schema;
    ToolLocation location;
    bool operator==(const ToolDefinition&) const = default;
};

// JSON forms: a location is "builtin" or {"named": "<text>"}; a definition is an object with
// "name", "description", "input_schema" and "location". A value of another shape fails with
// "invalid type: expected enum ToolLocation" / "invalid type: expected struct ToolDefinition".
Json to_json(const ToolLocation& location);
Json to_json(const ToolDefinition& definition);
util::Result<ToolLocation> location_from_json(const Json& value);
util::Result<ToolDefinition> definition_from_json(const Json& value);

class ToolsCatalog {
public:
    // A catalogue holding the two built-in definitions.
    ToolsCatalog();

    // Stores the definition under its name; an earlier one of that name is replaced.
    void register_tool(ToolDefinition definition);
    // The definition of exactly that name, or nullptr.
    [[nodiscard]] const ToolDefinition* get(std::string_view name) const;
    // Copies of every definition, in the map's (unspecified) order.
    [[nodiscard]] std::vector<ToolDefinition> list() const;

private:
    std::unordered_map<std::string, ToolDefinition> tools_;
};

}  // namespace velkor::rpc::tools
