/*
 * Turns a file into one JSON object under a nesting limit and reads its keys strictly. Callers
 * first call `object`, then `require` or `optional` for each key, then one typed reader. Each
 * reader throws `DecodingError` with the offending key. `compact` writes JSON back out without
 * ever failing on bad text.
 */
#include "JSONCoding.hpp"

#include <cmath>

namespace orvix::JSONRead {

namespace {

[[noreturn]] void typeMismatch(const char *key, const char *expected) {
    throw DecodingError(key, std::string("Expected ") + expected + " for key \"" + key + "\"");
}

}  // namespace

JSON object(std::string_view bytes) {
    // Told of every container as it opens, with the number of containers around it.
    const JSON::parser_callback_t nesting = [](int depth, JSON::parse_event_t event, JSON &) {
        if ((event == JSON::parse_event_t::object_start ||
             event == JSON::parse_event_t::array_start) &&
            depth >= maximumDepth)
            throw DecodingError("", "The data is nested too deeply");
        return true;
    };
    // With exceptions off, malformed text yields a discarded value instead of a parse_error, but
    // the callback's `DecodingError` still propagates.
    JSON value = JSON::parse(bytes.begin(), bytes.end(), nesting, false);
    if (value.is_discarded()) throw DecodingError("", "The data is not valid JSON");
    if (!value.is_object()) throw DecodingError("", "Expected a JSON object");
    return value;
}

const JSON &require(const JSON &object, const char *key) {
    const JSON *value = optional(object, key);
    if (value == nullptr) throw DecodingError(key, std::string("Missing key \"") + key + "\"");
    return *value;
}

const JSON *optional(const JSON &object, const char *key) {
    if (!object.is_object()) throw DecodingError(key, "Expected a JSON object");
    auto found = object.find(key);
    // A null value counts as absent, so `require` reports `"key": null` as a missing key.
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string string(const JSON &value, const char *key) {
    if (!value.is_string()) typeMismatch(key, "a string");
    return value.get<std::string>();
}

bool boolean(const JSON &value, const char *key) {
    if (!value.is_boolean()) typeMismatch(key, "true or false");
    return value.get<bool>();
}

std::int64_t integer(const JSON &value, const char *key) {
    // nlohmann stores parsed non-negative integers as unsigned, so both branches are needed; 2^63
    // exceeds INT64_MAX and is refused.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(unsignedValue);
    } else if (value.is_number_float()) {
        // Another writer may put 5.0 where 5 is meant; a fraction is refused.
        double number = value.get<double>();
        // The 9.2e18 bound keeps the cast below 2^63 (about 9.223e18), where converting would
        // overflow; 5.0 returns 5, while 5.5 and infinity are refused.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 &&
            number <= 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    typeMismatch(key, "a whole number in range");
}

double number(const JSON &value, const char *key) {
    if (!value.is_number()) typeMismatch(key, "a number");
    return value.get<double>();
}

void requireArray(const JSON &value, const char *key) {
    if (!value.is_array()) typeMismatch(key, "an array");
}

void requireObject(const JSON &value, const char *key) {
    if (!value.is_object()) typeMismatch(key, "an object");
}

}  // namespace orvix::JSONRead

namespace orvix::JSONWrite {

std::string compact(const nlohmann::ordered_json &value) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvix::JSONWrite
