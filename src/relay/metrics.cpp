/*
 * Builds one growing string of metrics text: a header of HELP and TYPE lines, then a line for each
 * sample. The one-sample calls write both parts; a caller with several labels writes the header
 * once and its samples right after it, and keeping that order is up to the caller.
 */
#include "relay/metrics.h"

namespace corvane::relay {

namespace {

// A value a"b\c comes out as a\"b\\c and a newline as a backslash and an n, so no value can end
// its quotes or its line early.
void append_label_value(std::string& out, std::string_view value) {
    for (char ch : value) {
        if (ch == '\\' || ch == '"') out.push_back('\\');
        if (ch == '\n')
            out += "\\n";
        else
            out.push_back(ch);
    }
}

}  // namespace

void MetricsText::gauge(std::string_view name, std::string_view help, std::uint64_t value, std::optional<Label> label) {
    family(name, Type::gauge, help);
    sample(name, value, label);
}

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value,
                          std::optional<Label> label) {
    family(name, Type::counter, help);
    sample(name, value, label);
}

void MetricsText::family(std::string_view name, Type type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += type == Type::gauge ? " gauge\n" : " counter\n";
}

void MetricsText::sample(std::string_view name, std::uint64_t value, std::optional<Label> label) {
    text_ += name;
    if (label) {
        text_ += '{';
        text_ += label->name;
        text_ += "=\"";
        append_label_value(text_, label->value);
        text_ += "\"}";
    }
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
}

}  // namespace corvane::relay
