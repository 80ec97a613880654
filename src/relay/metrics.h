#pragma once

// The Prometheus text format, written in one place for the relay's figures and the bus's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

class MetricsText {
public:
    enum class Type { gauge, counter };
    struct Label {
        std::string_view name;
        std::string_view value;  // escaped here, so it may be any text (a node's name, say)
    };

    // A metric of one sample: its HELP and TYPE lines, then the sample.
    void gauge(std::string_view name, std::string_view help, std::uint64_t value,
               std::optional<Label> label = std::nullopt);
    void counter(std::string_view name, std::string_view help, std::uint64_t value,
                 std::optional<Label> label = std::nullopt);

    // A metric of several samples: the HELP and TYPE lines once, then a sample for each label value.
    void family(std::string_view name, Type type, std::string_view help);
    void sample(std::string_view name, std::uint64_t value, std::optional<Label> label = std::nullopt);

    // Lines written elsewhere in this format, as they are.
    void append(std::string_view lines) { text_ += lines; }

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace corvane::relay
