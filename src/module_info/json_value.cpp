/*
 * Builds a JSON tree whose nodes hold their children by value, and writes it as indented text. The
 * static makers fix a node's kind and payload, set and push fill objects and arrays, and dump
 * walks the tree through the recursive write. Numbers are turned into text when made, so writing
 * rounds nothing. An object's keys_ and items_ run in parallel: entry i of one belongs to entry i
 * of the other.
 */
#include "module_info/json_value.h"

#include <cmath>
#include <cstdio>

namespace Korvel::ModuleInfo {

JsonValue JsonValue::boolean(bool value) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = value;
    return v;
}

JsonValue JsonValue::integer(std::int64_t value) {
    JsonValue v;
    v.kind_ = Kind::Integer;
    v.integer_ = value;
    return v;
}

JsonValue JsonValue::number(double value, int decimals) {
    JsonValue v;
    if (!std::isfinite(value)) {
        return v;
    }
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    // snprintf returns the length it wanted, so 64 or more means the buffer holds a cut number,
    // and null is given instead.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return v; // beyond any quantity a module reports
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    // Zeros go only after a point: 3.30 becomes 3.3 and 5.00 becomes 5, but 100 made with no
    // decimals must stay 100.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    // -0.001 at two decimals prints as -0.00 and is stripped to -0 above.
    if (text == "-0") {
        text = "0";
    }
    v.kind_ = Kind::Number;
    v.text_ = std::move(text);
    return v;
}

JsonValue JsonValue::string(std::string_view value) {
    JsonValue v;
    v.kind_ = Kind::String;
    v.text_ = std::string(value);
    return v;
}

JsonValue JsonValue::array() {
    JsonValue v;
    v.kind_ = Kind::Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.kind_ = Kind::Object;
    return v;
}

// Setting a key again replaces the value in its old place. The reference lasts only until items_
// grows, so don't hold it across a later set of a new key.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            items_[i] = std::move(value);
            return items_[i];
        }
    }
    keys_.emplace_back(key);
    items_.push_back(std::move(value));
    return items_.back();
}

const JsonValue* JsonValue::find(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            return &items_[i];
        }
    }
    return nullptr;
}

// For arrays only: no key is added, yet write reads keys_[i] for each item of an object.
JsonValue& JsonValue::push(JsonValue value) {
    items_.push_back(std::move(value));
    return items_.back();
}

namespace {

// Every string the description holds is printable ASCII already; the escapes keep the output
// valid JSON whatever a caller's bytes were.
void writeString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", u < 0x7F ? u : 0xFFFDu);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

} // namespace

void JsonValue::write(std::string& out, int depth) const {
    switch (kind_) {
    case Kind::Null:
        out += "null";
        return;
    case Kind::Bool:
        out += bool_ ? "true" : "false";
        return;
    case Kind::Integer:
        out += std::to_string(integer_);
        return;
    case Kind::Number:
        out += text_;
        return;
    case Kind::String:
        writeString(out, text_);
        return;
    case Kind::Array:
    case Kind::Object: {
        const bool object = kind_ == Kind::Object;
        if (items_.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? '{' : '[';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            // The bracket or comma stays on the line before; items sit one level deeper, and the
            // closing bracket returns to this node's own depth.
            indent(out, depth + 1);
            if (object) {
                writeString(out, keys_[i]);
                out += ": ";
            }
            items_[i].write(out, depth + 1);
        }
        indent(out, depth);
        out += object ? '}' : ']';
        return;
    }
    }
}

std::string JsonValue::dump() const {
    std::string out;
    write(out, 0);
    return out;
}

} // namespace Korvel::ModuleInfo
