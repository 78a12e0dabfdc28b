// A small ordered JSON tree and its serialiser, enough for the module description. The decode
// library is built for Windows too, where no JSON package is at hand, so it carries its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Korvel::ModuleInfo {

class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Number, String, Array, Object };

    JsonValue() = default; // null
    static JsonValue boolean(bool value);
    static JsonValue integer(std::int64_t value);
    // A measured value, written with at most `decimals` digits after the point (trailing
    // zeros dropped) so that it says no more than the measurement; not finite gives null.
    static JsonValue number(double value, int decimals);
    static JsonValue string(std::string_view value);
    static JsonValue array();
    static JsonValue object();

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }

    // Objects keep their keys in the order they were first set.
    JsonValue& set(std::string_view key, JsonValue value);
    const JsonValue* find(std::string_view key) const;
    JsonValue& push(JsonValue value);
    std::size_t size() const { return items_.size(); }

    // Two-space indentation, as the tool prints its JSON.
    std::string dump() const;

private:
    void write(std::string& out, int depth) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t integer_ = 0;
    std::string text_; // the string, or the number already formatted
    std::vector<std::string> keys_;
    std::vector<JsonValue> items_;
};

} // namespace Korvel::ModuleInfo
