#pragma once
// Paths compared as written, component by component, without touching the file system.

#include <string>
#include <string_view>
#include <vector>

namespace velkor::util {

// The components of a path: "/" first for an absolute path, then its names. Repeated and trailing
// separators make no difference and "." components are dropped, except the leading "." of a
// relative path; ".." is kept as written (paths are compared, not resolved).
inline std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view name = path.substr(i, slash - i);
        if (!name.empty() && !(name == "." && !out.empty())) out.emplace_back(name);
        i = slash + 1;
    }
    return out;
}

// Whether two paths have the same components.
inline bool same_path_components(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

}  // namespace velkor::util
