#pragma once

// Strict reader for the small flat JSON objects of the protocol and the stored
// data. It sits on Boost.JSON's basic_parser so that UTF-8 is validated and
// integers are told apart from numbers with a fraction or exponent, while our
// handler refuses a listed key given twice, checks each listed key's type and
// skips unlisted keys whatever they hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core::json {

enum class Type : std::uint8_t {
    String,
    Bool,
    UInt32,  // non-negative integer that fits 32 bits, no fraction or exponent
    UInt64,  // the same, 64 bits
};

struct Field {
    std::string_view key;
    Type type;
    bool null_is_absent = false;  // null reads as if the key were missing
};

struct Value {
    bool present = false;
    std::string text;          // Type::String
    bool boolean = false;      // Type::Bool
    std::uint64_t number = 0;  // Type::UInt32 / Type::UInt64
};

// One Value per Field, in the order of the fields.
using Record = std::vector<Value>;

// Reads `text` as exactly one JSON object, optionally surrounded by
// whitespace. Absent on any error. Whether required keys are present is left
// to the caller (Value::present).
std::optional<Record> read_object(std::string_view text, std::span<const Field> fields);

// Reads `text` as one JSON array whose elements are all such objects.
std::optional<std::vector<Record>> read_object_array(std::string_view text,
                                                     std::span<const Field> fields);

// Appends `text` as a JSON string: quotes, backslash and control characters
// escaped (short forms where JSON has them), every other byte as it is.
void append_string(std::string& out, std::string_view text);

}  // namespace vesk::core::json
