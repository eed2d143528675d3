/*
 * Reads a JSON object, or an array of objects, into Records whose slots follow the caller's list
 * of fields, and writes JSON strings. Boost's basic_parser calls the Handler for each token:
 * on_key picks the slot, and the value event that follows fills it and clears the choice. Depth
 * tells a record's own keys from those inside skipped values. A wrong type, a repeated listed key
 * or malformed JSON gives no result at all, while unlisted keys are skipped. A missing field is no
 * error here; its present flag is just never set.
 */
#include "json_reader.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>

namespace vesk::core::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Nesting allowed inside skipped values. basic_parser recurses per level, so
// the limit keeps hostile input from exhausting the stack.
constexpr std::size_t MAX_DEPTH = 64;

// The parser finds these callbacks and limits by name. A callback that returns false must have set
// ec, and parsing stops there.
class Handler {
public:
    // basic_parser enforces these limits itself; the largest size_t leaves lengths bounded by the
    // input alone.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Handler(std::span<const Field> fields, bool array_root, std::size_t input_size)
        : fields_(fields), array_root_(array_root), input_size_(input_size) {}

    std::vector<Record> records;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code& ec) {
        // Depth 0 is the root, where an array is accepted only if the caller asked for one.
        if (depth_ == 0) {
            if (!array_root_) return fail(ec);
        } else if (!enter_value(ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_object_begin(error_code& ec) {
        if (depth_ == record_depth() - 1) {
            // A record: the root object, or an element of the root array.
            records.emplace_back(fields_.size());
            // Repeated keys are judged within one record, so the marks start afresh with each.
            seen_.assign(fields_.size(), false);
        } else if (depth_ == 0) {
            return fail(ec);  // root object where an array was expected
        } else if (!enter_value(ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        // A key may arrive in pieces, which gather here until on_key adds the last one.
        if (depth_ == record_depth()) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) {
        if (depth_ != record_depth()) return true;
        key_.append(s.data(), s.size());
        // Stays at -1 for an unlisted key, which makes the value events skip what follows.
        current_ = -1;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key == key_) {
                // A second value for a listed key is refused, so neither of the two silently wins.
                // Repeats of unlisted keys pass.
                if (seen_[i]) {
                    key_.clear();
                    return fail(ec);
                }
                seen_[i] = true;
                current_ = static_cast<int>(i);
                break;
            }
        }
        key_.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (Value* v = scalar(Type::String, ec)) {
            // A string that arrives in parts is long or escaped (a clip's
            // text): size it once from the input instead of regrowing it.
            if (v->text.empty() && !reserved_) {
                // Decoded text is never longer than its JSON source, so the input size is enough.
                // Only one string per parse reserves this much, or many records would each claim
                // the whole input size.
                v->text.reserve(input_size_);
                reserved_ = true;
            }
            v->text.append(s.data(), s.size());
            return true;
        }
        // Without a slot, the value is either being skipped, and parsing goes on, or has the wrong
        // type, and scalar has set ec.
        return !ec;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (Value* v = scalar(Type::String, ec)) {
            v->text.append(s.data(), s.size());
            // Set only with the last piece, which also ends the choice of slot; on_string_part
            // leaves both alone because more text is coming. An empty string counts as present.
            v->present = true;
            current_ = -1;
            return true;
        }
        return !ec;
    }

    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, string_view, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (!at_listed_value()) return true;
        // Negative numbers are refused only for listed keys; inside skipped values they pass.
        if (i < 0) return fail(ec);
        return unsigned_value(static_cast<std::uint64_t>(i), ec);
    }
    bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (!at_listed_value()) return true;
        return unsigned_value(u, ec);
    }
    bool on_double(double, string_view, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (!at_listed_value()) return true;
        // Numbers with a fraction or an exponent, or too large for 64 bits, arrive here, so 1.0 is
        // refused where 1 would be accepted.
        return fail(ec);
    }

    bool on_bool(bool b, error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (Value* v = scalar(Type::Bool, ec)) {
            v->boolean = b;
            v->present = true;
            current_ = -1;
            return true;
        }
        return !ec;
    }
    bool on_null(error_code& ec) {
        if (!scalar_allowed()) return fail(ec);
        if (!at_listed_value()) return true;
        if (!fields_[current_].null_is_absent) return fail(ec);
        // The slot stays as if the key were missing, but seen_ keeps its mark, so a later repeat
        // of the key is still refused.
        current_ = -1;
        return true;
    }

    bool on_comment_part(string_view, error_code& ec) { return fail(ec); }
    bool on_comment(string_view, error_code& ec) { return fail(ec); }

private:
    // The depth at which a record's own keys and values are read: 1 for a root object, 2 for an
    // object in a root array. Deeper events belong to skipped values.
    std::size_t record_depth() const { return array_root_ ? 2 : 1; }

    // Scalars may not be the root, nor an element of the root array.
    bool scalar_allowed() const { return depth_ != 0 && !(array_root_ && depth_ == 1); }

    // Must hold before current_ is used as an index, since -1 would be out of range.
    bool at_listed_value() const { return depth_ == record_depth() && current_ >= 0; }

    static bool fail(error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }

    // An array or object begins below the root: refused as the value of a
    // listed key or as an element of the root array, skipped otherwise.
    bool enter_value(error_code& ec) {
        if (array_root_ && depth_ == 1) return fail(ec);
        if (at_listed_value()) return fail(ec);
        return true;
    }

    // The value slot of the listed key being read, if the value belongs to one
    // and has the expected type; on a type mismatch sets `ec`.
    Value* scalar(Type type, error_code& ec) {
        if (!at_listed_value()) return nullptr;
        if (fields_[current_].type != type) {
            fail(ec);
            return nullptr;
        }
        return &records.back()[static_cast<std::size_t>(current_)];
    }

    bool unsigned_value(std::uint64_t u, error_code& ec) {
        const Type type = fields_[current_].type;
        // A UInt32 field takes up to 4294967295; 4294967296 is refused and not cut down to 0. A
        // number for a string or boolean field is refused too.
        if (type == Type::UInt64 || (type == Type::UInt32 && u <= 0xFFFFFFFFu)) {
            Value& v = records.back()[static_cast<std::size_t>(current_)];
            v.number = u;
            v.present = true;
            current_ = -1;
            return true;
        }
        return fail(ec);
    }

    std::span<const Field> fields_;
    bool array_root_;
    std::size_t input_size_;
    bool reserved_ = false;
    std::size_t depth_ = 0;
    int current_ = -1;  // index of the listed key whose value comes next
    std::vector<bool> seen_;
    std::string key_;
};

std::optional<std::vector<Record>> parse(std::string_view text, std::span<const Field> fields,
                                         bool array_root) {
    boost::json::parse_options options;
    options.max_depth = MAX_DEPTH;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<Handler> parser(options, fields, array_root, text.size());
    error_code ec;
    // The whole text goes in at once, and false says that no more follows, so an unfinished
    // document is an error.
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    // basic_parser consumes trailing whitespace; anything left is extra data.
    if (ec || n != text.size() || !parser.done()) return std::nullopt;
    return std::move(parser.handler().records);
}

}  // namespace

std::optional<Record> read_object(std::string_view text, std::span<const Field> fields) {
    auto records = parse(text, fields, false);
    if (!records || records->size() != 1) return std::nullopt;
    return std::move(records->front());
}

std::optional<std::vector<Record>> read_object_array(std::string_view text,
                                                     std::span<const Field> fields) {
    // An empty array gives an empty list, which differs from the absent result of a refusal.
    return parse(text, fields, true);
}

namespace {

// Bytes that a JSON string can carry as they are.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> table{};
    // Bytes from 0x80 up count as plain, so UTF-8 text is copied unescaped, and append_string does
    // not check that it is valid.
    for (int c = 0; c < 256; ++c) table[c] = c >= 0x20 && c != '"' && c != '\\';
    return table;
}
constexpr auto PLAIN = make_plain_table();

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p != end) {
        // Copies each stretch of plain bytes in one append and stops only at a byte that needs an
        // escape.
        const char* run = p;
        while (p != end && PLAIN[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, p);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                constexpr char HEX[] = "0123456789abcdef";
                const char esc[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.push_back('"');
}

}  // namespace vesk::core::json
