#include "api/interface/json_record.h"
#include "utils/text/json_bounds.h"

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "include/logging.h"

namespace json_record {

void Report(const std::string& text, const char* file, int line_no) {
    DEBUGLOG("Error:[{}:{}]:{}", file, line_no, text);
}

namespace {

using nlohmann::json;

[[noreturn]] void WrongKind(const json& value, const char* wanted) {
    throw std::runtime_error(std::string("type must be ") + wanted + ", but is " + value.type_name());
}

std::string AsText(const json& value) {
    if (!value.is_string()) WrongKind(value, "string");
    return value.get<std::string>();
}

// The text moved out of the parsed document, which is read once: a body's
// large text (a transaction's JSON) is then held once, not twice.
std::string TakeText(json& value) {
    if (!value.is_string()) WrongKind(value, "string");
    return std::move(value.get_ref<std::string&>());
}

uint64_t AsNumber(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    if (!value.is_number_float()) WrongKind(value, "number");
    // Any JSON number is taken; a fraction is cut and the range saturates.
    const double d = value.get<double>();
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    if (d >= 0) return static_cast<uint64_t>(d);
    if (d > -9223372036854775808.0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    return static_cast<uint64_t>(INT64_MIN);
}

TextList TakeList(json& value) {
    if (!value.is_array()) WrongKind(value, "array");
    TextList out;
    out.reserve(value.size());
    for (auto& item : value) out.push_back(TakeText(item));
    return out;
}

// A text map is read element by element: the elements of an array, the
// member values of an object, nothing for null, or the value itself. An
// element without its keys sets the entry of the empty key (or an empty
// value), and a later element replaces an earlier one of the same key.
void ReadTextMap(const json& doc, const Field& field, TextMap& map) {
    if (!doc.is_object() || !doc.contains(field.key)) {
        Report(std::string("not found key ") + field.key);
        return;
    }
    const json& value = doc.at(field.key);
    std::vector<const json*> elements;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) elements.push_back(&item);
    } else if (!value.is_null()) {
        elements.push_back(&value);
    }
    for (const json* element : elements) {
        std::string key, text;
        if (element->is_object() && element->contains(field.entry_key)) {
            key = AsText(element->at(field.entry_key));
        } else {
            Report(std::string("not found key ") + field.entry_key);
        }
        if (element->is_object() && element->contains("value")) {
            text = AsText(element->at("value"));
        } else {
            Report("not found key value");
        }
        map[key] = text;
    }
}

template <class M>
json MapToJson(const M& map, const char* entry_key) {
    json out;  // an empty map stays null
    for (const auto& [key, value] : map) out.push_back({{entry_key, key}, {"value", value}});
    return out;
}

}  // namespace

bool Read(const std::string& text, const std::vector<Field>& fields) {
    try {
        json doc = json_bounds::Parse(text, kLimits);
        for (const Field& field : fields) {
            if (auto* map = std::get_if<TextMap*>(&field.member)) {
                ReadTextMap(doc, field, **map);
                continue;
            }
            if (!doc.is_object() || !doc.contains(field.key)) {
                Report(std::string("not found key:") + field.key);
                continue;
            }
            json& value = doc.at(field.key);
            std::visit(
                [&](auto* member) {
                    using T = std::remove_pointer_t<decltype(member)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        *member = TakeText(value);
                    } else if constexpr (std::is_same_v<T, TextList>) {
                        *member = TakeList(value);
                    } else if constexpr (std::is_same_v<T, uint64_t>) {
                        *member = AsNumber(value);
                    } else {
                        // Number maps are only ever printed.
                        throw std::logic_error(std::string("cannot read ") + field.key);
                    }
                },
                field.member);
        }
    } catch (const std::exception& e) {
        Report(std::string("error:") + e.what());
        return false;
    }
    return true;
}

std::string Print(const std::vector<Field>& fields) {
    json doc = json::object();
    try {
        for (const Field& field : fields) {
            if (!field.printed) continue;
            std::visit(
                [&](auto* member) {
                    using T = std::remove_pointer_t<decltype(member)>;
                    if constexpr (std::is_same_v<T, TextMap> || std::is_same_v<T, NumberMap>) {
                        doc[field.key] = MapToJson(*member, field.entry_key);
                    } else {
                        doc[field.key] = *member;
                    }
                },
                field.member);
        }
    } catch (const std::exception& e) {
        Report(std::string("error:") + e.what());
        return std::string();
    }
    return doc.dump();
}

}  // namespace json_record
