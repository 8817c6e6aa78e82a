/*
 * Builds the JSON description of the shell tool from the inside out: the two argument schemas go
 * into the parameters, those into the function, and that into the outer object. Finished parts are
 * moved, so each must be complete before it is nested.
 */
#include "vendors/tools.hpp"

namespace velkor::vendors {

util::Json run_shell_command_schema() {
    using util::Json;
    Json command = {{"type", "string"}, {"description", "The shell command to run."}};
    Json cwd = {{"type", "string"}, {"description", "Optional working directory for the command."}};
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = Json{{"command", std::move(command)}, {"cwd", std::move(cwd)}};
    // Leaving cwd out of this list is what makes it optional.
    parameters["required"] = Json::array({"command"});
    Json function = Json::object();
    function["name"] = std::string(kRunShellCommand);
    function["description"] =
        "Propose a shell command for the operator to review and run in their terminal. You will not see any "
        "output until the operator runs it (or dismisses it) and the result is fed back to you as the next "
        "message.";
    function["parameters"] = std::move(parameters);
    return Json{{"type", "function"}, {"function", std::move(function)}};
}

}  // namespace velkor::vendors
