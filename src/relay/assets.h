#pragma once

#include <string_view>

namespace corvane::relay {

// A file of the viewer page, built into the program.
struct Asset {
    std::string_view name;  // relative to /static/, e.g. "app.js" or "vendor/uPlot.esm.js"
    std::string_view content_type;
    std::string_view body;
};

const Asset* find_asset(std::string_view name);  // null when there is no such file

}  // namespace corvane::relay
