// Readers and writer of the runtime spec records.
//
// Each record is described once, by a table of its fields in declaration order (key, alias,
// presence, how to read and write the member, when to leave it out). One generic reader walks that
// table over an abstract source of JSON values: a parsed document (ValueSource) or the pull reader
// over JSON text (TextSource). The sources differ only where the document and the text differ:
// member order, repeated keys, positions in messages, extra array elements and the object form of
// the mode. One generic writer walks the same table.
#include "spec/runtime_spec.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace {

// ---- Message texts ----------------------------------------------------------------------------
//
// A key, variant or string value a message names is quoted as its excerpt: a spec sent with a
// megabyte in one place is refused in a short text.

using Names = std::vector<std::string_view>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const Names& names) {
    const auto ticked = [](std::string_view name) {
        std::string text;
        text.reserve(name.size() + 2);
        text.append(1, '`').append(name).append(1, '`');
        return text;
    };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return ticked(names[0]);
    if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += ticked(names[i]);
    }
    return text;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_field(std::string_view key, const Names& keys) {
    return "unknown field `" + text_excerpt(key) + "`, expected " + expected_names(keys);
}

std::string unknown_variant(std::string_view name, const Names& variants) {
    return "unknown variant `" + text_excerpt(name) + "`, expected " + expected_names(variants);
}

// The key comes from a field table and not from the input, so it is short already and needs no
// excerpt.
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + text_excerpt(key) + "`"; }

std::string invalid_utf8(std::string_view key) {
    return std::string(key) + " contains invalid UTF-8 characters";
}

// How a message names the JSON value that was met.
std::string found_text(const JsonScalar& scalar) {
    using Type = JsonScalar::Type;
    switch (scalar.type) {
    case Type::Null: return "null";
    case Type::Boolean: return scalar.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return "integer `" + std::to_string(scalar.unsigned_value) + "`";
    case Type::Negative: return "integer `" + std::to_string(scalar.negative_value) + "`";
    case Type::Float: {
        std::string number = plain_decimal_text(scalar.float_value);
        // A text without a point gets one, so a float printed as 3 is shown as 3.0 and is not
        // mistaken for an integer in the message.
        if (number.find('.') == std::string::npos) number += ".0";
        return "floating point `" + number + "`";
    }
    case Type::String: return "string " + quoted_text(text_excerpt(scalar.text));
    }
    return "null";
}

std::string_view composite_found(JsonKind kind) { return kind == JsonKind::Array ? "sequence" : "map"; }

bool is_composite(JsonKind kind) { return kind == JsonKind::Array || kind == JsonKind::Object; }

// ---- Sources of JSON values -------------------------------------------------------------------

// The start of a RuntimeMode: its name, and whether it came as an object {"name": null}.
struct VariantStart {
    // A view into the source, valid until the next call on it. read_mode therefore looks the name
    // up before it calls end_variant.
    std::string_view name;
    // Goes back to end_variant unchanged, because the object form still has a value and a closing
    // brace to check.
    bool object_form = false;
};

// The values the record readers walk. A failure made here carries the source's position, if it
// has positions. Strings and keys handed out stay valid until the next call.
class SpecSource {
public:
    // Kind of the value at hand, not yet taken.
    virtual Result<JsonKind> peek() = 0;
    // Takes the scalar at hand.
    virtual Result<JsonScalar> take_scalar() = 0;
    // A failure at the position reached.
    virtual Failure refuse(std::string message) = 0;
    // A failure of a whole record whose reading stopped at its closing bracket or brace, which
    // the text source takes first (the position then lies behind it).
    virtual Failure refuse_at_close(char closing, std::string message) = 0;

    // The order for an object is begin_object, then next_key until it gives no key, with
    // begin_member_value and one read of the value after each key, then end_object. Callers peek
    // first: begin_object expects an object at hand, and the document source throws on any other
    // type.
    virtual Status begin_object() = 0;
    virtual Result<std::optional<std::string_view>> next_key() = 0;
    // The text source reads the colon here. It is a step of its own so that a key can be refused
    // before anything behind it is read.
    virtual Status begin_member_value() = 0;
    virtual Status end_object() = 0;

    // The order for an array is begin_array, then next_element before each value until it returns
    // false, then end_array. A reader with a fixed number of fields may stop asking earlier, and
    // end_array then finds what is left over.
    virtual Status begin_array() = 0;
    virtual Result<bool> next_element() = 0;
    // Refuses elements that are left over.
    virtual Status end_array() = 0;

    // begin_variant delivers the name and end_variant checks what follows it. Between the two,
    // read_mode can refuse an unknown name before the rest of the object form is looked at.
    virtual Result<VariantStart> begin_variant() = 0;
    virtual Status end_variant(bool object_form) = 0;

protected:
    // Protected and not virtual: a source cannot be deleted through this base. read_from_value and
    // read_from_text keep theirs on the stack.
    ~SpecSource() = default;
};

// The three number types of the document fold into one kind, as the readers first need to know
// only whether a value is a scalar, an array, an object or null. scalar_of tells the number types
// apart again.
JsonKind kind_of(const nlohmann::json& node) {
    using Value = nlohmann::json::value_t;
    switch (node.type()) {
    case Value::boolean: return JsonKind::Boolean;
    case Value::number_integer:
    case Value::number_unsigned:
    case Value::number_float: return JsonKind::Number;
    case Value::string: return JsonKind::String;
    case Value::array: return JsonKind::Array;
    case Value::object: return JsonKind::Object;
    default: return JsonKind::Null;  // null; binary and discarded values never come from parsing text
    }
}

JsonScalar scalar_of(const nlohmann::json& node) {
    using Value = nlohmann::json::value_t;
    JsonScalar scalar;
    switch (node.type()) {
    case Value::boolean:
        scalar.type = JsonScalar::Type::Boolean;
        scalar.boolean = node.get<bool>();
        break;
    case Value::number_unsigned:
        scalar.type = JsonScalar::Type::Unsigned;
        scalar.unsigned_value = node.get<std::uint64_t>();
        break;
    case Value::number_integer:
        // Documents built in code hold non-negative integers in this form too.
        if (const auto value = node.get<std::int64_t>(); value < 0) {
            scalar.type = JsonScalar::Type::Negative;
            scalar.negative_value = value;
        } else {
            // A 5 stored as a signed integer comes out as Unsigned, so it meets the same range
            // check and the same message as the 5 of a parsed document. Negative thus implies a
            // value below zero.
            scalar.type = JsonScalar::Type::Unsigned;
            scalar.unsigned_value = static_cast<std::uint64_t>(value);
        }
        break;
    case Value::number_float:
        scalar.type = JsonScalar::Type::Float;
        scalar.float_value = node.get<double>();
        break;
    case Value::string:
        scalar.type = JsonScalar::Type::String;
        scalar.text = node.get_ref<const std::string&>();
        break;
    // Null has nothing to copy and leaves the scalar as it was constructed. Arrays and objects end
    // here too, so callers sort them out by kind beforehand.
    default: break;
    }
    return scalar;
}

std::string found_of(const nlohmann::json& node) {
    const JsonKind kind = kind_of(node);
    if (is_composite(kind)) return std::string(composite_found(kind));
    return found_text(scalar_of(node));
}

// Walks a parsed document: object members in the document's order (ascending bytes of the keys).
class ValueSource final : public SpecSource {
public:
    // Keeps a pointer to the document and copies nothing, so the document must outlive the source
    // and stay unchanged while it is read.
    explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

    Result<JsonKind> peek() override { return kind_of(*current_); }
    // Taking a scalar does not move on: current_ changes in next_key and next_element alone. This
    // is why a value can be peeked, taken and then named in a failure without any bookkeeping.
    Result<JsonScalar> take_scalar() override { return scalar_of(*current_); }
    Failure refuse(std::string message) override { return fail(std::move(message)); }
    Failure refuse_at_close(char, std::string message) override { return fail(std::move(message)); }

    Status begin_object() override {
        // The frame remembers the object itself, because current_ moves on to its members while
        // the object is still open. Nested objects and arrays stack further frames on top.
        frames_.push_back({current_, current_->get_ref<const nlohmann::json::object_t&>().begin(), 0});
        return {};
    }
    Result<std::optional<std::string_view>> next_key() override {
        Frame& frame = frames_.back();
        if (frame.member == frame.node->get_ref<const nlohmann::json::object_t&>().end()) {
            return std::optional<std::string_view>{};
        }
        // The reference points into the document and not into the frame, so the view returned
        // below survives the step of the iterator.
        const std::string& key = frame.member->first;
        current_ = &frame.member->second;
        ++frame.member;
        return std::optional<std::string_view>(key);
    }
    Status begin_member_value() override { return {}; }
    Status end_object() override {
        // current_ is left on the last member visited. That does no harm, since the enclosing
        // frame's next_key or next_element sets it before another value is read.
        frames_.pop_back();
        return {};
    }

    Status begin_array() override {
        // The member iterator has no meaning for an array and stays value-initialized; element
        // counts the position instead.
        frames_.push_back({current_, {}, 0});
        return {};
    }
    Result<bool> next_element() override {
        Frame& frame = frames_.back();
        const auto& elements = frame.node->get_ref<const nlohmann::json::array_t&>();
        if (frame.element == elements.size()) return false;
        // The index moves past the element as it is handed out, so frame.element equals the number
        // of elements taken. end_array compares that number with the length.
        current_ = &elements[frame.element++];
        return true;
    }
    Status end_array() override {
        const Frame& frame = frames_.back();
        const std::size_t length = frame.node->get_ref<const nlohmann::json::array_t&>().size();
        // A GpuSpec given as six elements stops after its four fields and fails with "invalid
        // length 6, expected fewer elements in array". read_list asks until the array is exhausted
        // and so does not get here. The frame stays on the stack after a failure, as reading ends
        // with it.
        if (frame.element < length) return fail(invalid_length(length, "fewer elements in array"));
        frames_.pop_back();
        return {};
    }

    Result<VariantStart> begin_variant() override {
        if (current_->is_string()) return VariantStart{current_->get_ref<const std::string&>(), false};
        if (!current_->is_object()) return fail(invalid_type(found_of(*current_), "string or map"));
        const auto& members = current_->get_ref<const nlohmann::json::object_t&>();
        // The object form needs exactly one member: {"static": null} gives the name static, while
        // an empty object and one with two members are both refused as an invalid value.
        if (members.size() != 1) return fail(invalid_value("map", "map with a single key"));
        // current_ stays on the mode itself, so the member's value is kept apart for end_variant.
        variant_value_ = &members.begin()->second;
        return VariantStart{members.begin()->first, true};
    }
    Status end_variant(bool object_form) override {
        // The string form is settled first. variant_value_ is null, or left from an earlier mode,
        // when no object form came before, so it must not be looked at in that case.
        if (!object_form || variant_value_->is_null()) return {};
        return fail(invalid_type(found_of(*variant_value_), "unit"));
    }

private:
    // One open object or array. The node says which container is walked; member serves objects and
    // element serves arrays.
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::object_t::const_iterator member;
        std::size_t element;
    };
    // The value the next peek or take_scalar refers to: the root at first, then whatever next_key
    // or next_element selected last.
    const nlohmann::json* current_;
    const nlohmann::json* variant_value_ = nullptr;
    std::vector<Frame> frames_;
};

// Walks JSON text: members in text order; every failure carries the position in the text.
class TextSource final : public SpecSource {
public:
    // The reader is borrowed and moves forward with each value taken. After a successful read it
    // stands behind the record, where the caller can go on with the surrounding text.
    explicit TextSource(JsonPullReader& reader) : reader_(reader) {}

    Result<JsonKind> peek() override { return reader_.peek_value(); }
    Result<JsonScalar> take_scalar() override { return reader_.read_scalar(); }
    Failure refuse(std::string message) override { return reader_.failure_here(std::move(message)); }
    Failure refuse_at_close(char closing, std::string message) override {
        // A missing field or a short array is noticed at the closing bracket, which is then taken.
        // An unknown or repeated key is refused with its colon still ahead, so the byte does not
        // match and the position stays behind the key.
        if (reader_.peek_byte() == closing) reader_.take_byte();
        return reader_.failure_here(std::move(message));
    }

    Status begin_object() override { return reader_.begin_object(); }
    Result<std::optional<std::string_view>> next_key() override { return reader_.next_key(); }
    Status begin_member_value() override { return reader_.read_colon(); }
    Status end_object() override { return reader_.end_object(); }

    Status begin_array() override { return reader_.begin_array(); }
    Result<bool> next_element() override { return reader_.next_element(); }
    Status end_array() override { return reader_.end_array(); }

    // A mode is a string, or an object of one member whose value is null; any other value, an
    // empty object and a second member are refused as "expected value".
    Result<VariantStart> begin_variant() override {
        const std::optional<char> next = reader_.peek_byte();
        if (!next) return reader_.failure_at_next("EOF while parsing a value");
        // The quote is only looked at, so read_variant_name still finds the whole string.
        if (*next == '"') return read_variant_name(false);
        if (*next != '{') return reader_.failure_at_next("expected value");
        if (auto status = reader_.begin_object(); !status) return fail(status.error());
        const std::optional<char> key = reader_.peek_byte();
        if (!key) return reader_.failure_at_next("EOF while parsing a value");
        if (*key == '}') return reader_.failure_at_next("expected value");
        if (*key != '"') return reader_.failure_at_next("key must be a string");
        // The colon, the value and the closing brace are left to end_variant. For {"turbo": 1} the
        // failure is therefore about the unknown name turbo and not about the 1.
        return read_variant_name(true);
    }
    Status end_variant(bool object_form) override {
        if (!object_form) return {};
        if (auto status = reader_.read_colon(); !status) return status;
        auto kind = reader_.peek_value();
        if (!kind) return fail(kind.error());
        // An array or object is refused at its start, without reading its contents. A scalar is
        // read first, so the position of its failure lies behind it.
        if (is_composite(*kind)) return reader_.failure_here(invalid_type(composite_found(*kind), "unit"));
        auto scalar = reader_.read_scalar();
        if (!scalar) return fail(scalar.error());
        if (scalar->type != JsonScalar::Type::Null) {
            return reader_.failure_here(invalid_type(found_text(*scalar), "unit"));
        }
        const std::optional<char> next = reader_.peek_byte();
        if (!next) return reader_.failure_here("EOF while parsing an object");
        // A comma here would start a second member. It is refused before end_object is called,
        // which gives it the same "expected value" text as the other malformed forms.
        if (*next != '}') return reader_.failure_here("expected value");
        return reader_.end_object();
    }

private:
    Result<VariantStart> read_variant_name(bool object_form) {
        // Both callers have seen a quote at this position, so a successful read is a string and
        // its type is not tested again.
        auto name = reader_.read_scalar();
        if (!name) return fail(name.error());
        return VariantStart{name->text, object_form};
    }

    JsonPullReader& reader_;
};

// ---- Record descriptions ----------------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,   // a missing key fails; positional form needs an element
    Defaulted,  // a missing key, or an array ending before it, gives the member's default
    Optional,   // a missing key leaves it absent; positional form needs an element (null: absent)
};

// How field() fills the omitted pointer. Under Always an absent optional is written as null, as
// with memory_offset_mhz; under OmitWhenAbsent its key is left out, as with avg_power_w.
// OmitWhenDefault compares the member with that of a default-constructed record.
enum class WriteRule : std::uint8_t { Always, OmitWhenAbsent, OmitWhenDefault };

// One row of a record's table. Its place in the table carries meaning: it is the element's index
// in array form, the place in the written output and the field's bit in read_keyed. Moving a row
// changes what an existing array means, and inserting one anywhere but at the end shifts the
// elements behind it.
template <class R>
struct FieldDesc {
    std::string_view key;
    std::string_view alias;  // a second key read into the same field; empty when none
    Presence presence;
    // Plain function pointers keep the row a constant expression. The functions come from lambdas
    // without captures in field(), one set per member, so the generic code needs no knowledge of
    // the member's type.
    Status (*read)(SpecSource&, R&);
    Status (*write)(std::string&, const R&, std::string_view key);
    bool (*omitted)(const R&);  // null: always written
};

// The description of one record as views: the fields span refers to the static array inside the
// matching describe function. An array with a shorter life would leave the span dangling.
template <class R>
struct RecordDesc {
    std::string_view name;
    std::span<const FieldDesc<R>> fields;
    // Set for records that exist only as arrays ("a tuple of size 2"); messages name them so.
    std::string_view tuple_text = {};

    // Names the record in a type failure: "struct GpuSpec", or the tuple text where there is one.
    std::string type_text() const {
        if (!tuple_text.empty()) return std::string(tuple_text);
        return "struct " + std::string(name);
    }
    // Names the expected shape when an array is too short: "struct GpuSpec with 4 elements", or
    // "struct RuntimePolicySpec with 1 element" with its singular.
    std::string length_text() const {
        if (!tuple_text.empty()) return std::string(tuple_text);
        const std::size_t count = fields.size();
        return type_text() + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
    }
    // Keys in declaration order, each alias next to its key in ascending byte order of the two.
    Names names() const {
        Names names;
        for (const FieldDesc<R>& field : fields) {
            if (field.alias.empty()) {
                names.push_back(field.key);
            } else {
                // frame_cap_enter_gpu_pct is thus listed after its alias capped_gpu_util_max_pct,
                // while desktop_idle_gpu_pct comes before desktop_idle_gpu_util_max_pct.
                names.push_back(std::min(field.key, field.alias));
                names.push_back(std::max(field.key, field.alias));
            }
        }
        return names;
    }
    std::optional<std::size_t> find(std::string_view key) const {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The test for an empty alias matters: without it a member whose key is the empty
            // string would match the first row that has no alias, instead of being reported as
            // unknown.
            if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
        }
        return std::nullopt;
    }
};

// The argument only selects the overload by its type; its value is not read. The declarations
// stand ahead of the templates read_record and write_record so that their calls find them. A new
// record type needs a line here and a table below.
const RecordDesc<GpuSpec>& describe(const GpuSpec&);
const RecordDesc<PlanItem>& describe(const PlanItem&);
const RecordDesc<FlattenTarget>& describe(const FlattenTarget&);
const RecordDesc<RuntimeProfile>& describe(const RuntimeProfile&);
const RecordDesc<AdaptivePolicySpec>& describe(const AdaptivePolicySpec&);
const RecordDesc<AdaptiveSpec>& describe(const AdaptiveSpec&);
const RecordDesc<FanCurvePoint>& describe(const FanCurvePoint&);
const RecordDesc<FanConfig>& describe(const FanConfig&);
const RecordDesc<FanSpec>& describe(const FanSpec&);
const RecordDesc<RuntimePolicySpec>& describe(const RuntimePolicySpec&);
const RecordDesc<OverlaySpec>& describe(const OverlaySpec&);
const RecordDesc<RuntimeSpec>& describe(const RuntimeSpec&);
const RecordDesc<AppliedRuntimeHistory>& describe(const AppliedRuntimeHistory&);

// The position in this list is the numeric value of the RuntimeMode enumerator. read_mode casts
// the position to the enum and runtime_mode_name indexes by the enum, so a change of order must be
// made on both sides.
constexpr std::array<std::string_view, 3> kModeNames = {"stock", "static", "adaptive"};

// These tests steer the branches of read_value and write_value. A type that matches none of them
// is taken for a record, and one without a describe overload, such as a map keyed by something
// other than a string, fails to compile there.
template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T> inline constexpr bool is_list_v = false;
template <class T> inline constexpr bool is_list_v<std::vector<T>> = true;
template <class T> inline constexpr bool is_map_v = false;
template <class T> inline constexpr bool is_map_v<std::map<std::string, T>> = true;

// ---- Reading ----------------------------------------------------------------------------------

template <class T>
Status read_value(SpecSource& source, T& out);

// Refuses the value at hand as not being `expected`; a scalar is taken first (so that the text
// position lies behind it), an array or object is not.
Failure refuse_type(SpecSource& source, JsonKind kind, std::string_view expected) {
    if (is_composite(kind)) return source.refuse(invalid_type(composite_found(kind), expected));
    auto scalar = source.take_scalar();
    // A scalar that cannot be read at all, such as a malformed number in the text, reports its own
    // failure in place of the type failure.
    if (!scalar) return fail(scalar.error());
    return source.refuse(invalid_type(found_text(*scalar), expected));
}

// The common first half of the scalar readers. Arrays and objects are refused here before anything
// is taken. The scalar that comes back has not been checked, so the caller tests its type and
// names it in a failure with the same expected text.
Result<JsonScalar> take_scalar_for(SpecSource& source, std::string_view expected) {
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (is_composite(*kind)) return source.refuse(invalid_type(composite_found(*kind), expected));
    return source.take_scalar();
}

// The expected text is a parameter because path_field uses this reader too, with its own wording.
Status read_text(SpecSource& source, std::string& out, std::string_view expected) {
    auto scalar = take_scalar_for(source, expected);
    if (!scalar) return fail(scalar.error());
    if (scalar->type != JsonScalar::Type::String) return source.refuse(invalid_type(found_text(*scalar), expected));
    // The view ends with the next call on the source, so the characters are copied into the record
    // now.
    out.assign(scalar->text);
    return {};
}

Status read_bool(SpecSource& source, bool& out) {
    constexpr std::string_view expected = "a boolean";
    auto scalar = take_scalar_for(source, expected);
    if (!scalar) return fail(scalar.error());
    // Nothing is converted: 0, 1 and the string "true" are refused as invalid types.
    if (scalar->type != JsonScalar::Type::Boolean) return source.refuse(invalid_type(found_text(*scalar), expected));
    out = scalar->boolean;
    return {};
}

// Integers of a kind whose range is [lowest, highest]; an integer outside it is an invalid value,
// any other value an invalid type.
template <class Integer>
Status read_integer(SpecSource& source, Integer& out, std::string_view expected) {
    auto scalar = take_scalar_for(source, expected);
    if (!scalar) return fail(scalar.error());
    using Type = JsonScalar::Type;
    // The upper bound is compared as an unsigned 64-bit number, before any narrowing. For u32 it
    // is 4294967295, so 4294967296 is refused as "invalid value: integer `4294967296`, expected
    // u32" and does not wrap to 0.
    constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<Integer>::max());
    if (scalar->type == Type::Unsigned && scalar->unsigned_value <= highest) {
        out = static_cast<Integer>(scalar->unsigned_value);
        return {};
    }
    // There is no test of a lower bound. int64_t is the one signed type that read_value passes
    // here; a narrower one would need such a test before the cast. For u32 the condition is false,
    // and -1 goes on to the invalid value below.
    if (scalar->type == Type::Negative && std::is_signed_v<Integer>) {
        out = static_cast<Integer>(scalar->negative_value);
        return {};
    }
    if (scalar->type == Type::Unsigned || scalar->type == Type::Negative) {
        return source.refuse(invalid_value(found_text(*scalar), expected));
    }
    // Floats end here as well, even whole ones: 3.0 is not accepted where an integer is expected.
    return source.refuse(invalid_type(found_text(*scalar), expected));
}

Status read_double(SpecSource& source, double& out) {
    constexpr std::string_view expected = "f64";
    auto scalar = take_scalar_for(source, expected);
    if (!scalar) return fail(scalar.error());
    switch (scalar->type) {
    // Integers are accepted and widened, so 60 and 60.0 read alike. Beyond 2^53 a double cannot
    // hold every integer, and the conversion rounds.
    case JsonScalar::Type::Unsigned: out = static_cast<double>(scalar->unsigned_value); return {};
    case JsonScalar::Type::Negative: out = static_cast<double>(scalar->negative_value); return {};
    case JsonScalar::Type::Float: out = scalar->float_value; return {};
    default: return source.refuse(invalid_type(found_text(*scalar), expected));
    }
}

Status read_mode(SpecSource& source, RuntimeMode& out) {
    auto variant = source.begin_variant();
    if (!variant) return fail(variant.error());
    // The lookup comes before end_variant because the name is a view that the next call on the
    // source may invalidate. It compares exact bytes, so "Static" is unknown.
    const auto known = std::find(kModeNames.begin(), kModeNames.end(), variant->name);
    if (known == kModeNames.end()) {
        return source.refuse(unknown_variant(variant->name, Names(kModeNames.begin(), kModeNames.end())));
    }
    if (auto status = source.end_variant(variant->object_form); !status) return status;
    // The distance from the start is the enumerator's value: "adaptive" is at position 2.
    out = static_cast<RuntimeMode>(known - kModeNames.begin());
    return {};
}

// Null and a value are told apart by a peek, so the inner reader still finds its value untouched.
// A missing key does not lead here at all; the member then keeps what the default-constructed
// record gave it.
template <class T>
Status read_optional(SpecSource& source, std::optional<T>& out) {
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (*kind == JsonKind::Null) {
        if (auto null = source.take_scalar(); !null) return fail(null.error());
        out.reset();
        return {};
    }
    // emplace creates the value and the inner reader fills it in place. If that fails, out holds a
    // half-read value, which is dropped together with the whole record.
    return read_value(source, out.emplace());
}

// Elements are appended in input order and out is not cleared first. An empty array adds nothing
// and succeeds.
template <class T>
Status read_list(SpecSource& source, std::vector<T>& out) {
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (*kind != JsonKind::Array) return refuse_type(source, *kind, "a sequence");
    if (auto status = source.begin_array(); !status) return status;
    while (true) {
        auto more = source.next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        // The element is created in the list and then filled, which avoids a move. A failure
        // leaves it there unfinished, but the failure travels up to read_from_value or
        // read_from_text, which return no record in that case.
        if (auto status = read_value(source, out.emplace_back()); !status) return status;
    }
    return source.end_array();
}

// A map from text to records. A key met again replaces the earlier value.
template <class T>
Status read_map(SpecSource& source, std::map<std::string, T>& out) {
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (*kind != JsonKind::Object) return refuse_type(source, *kind, "a map");
    if (auto status = source.begin_object(); !status) return status;
    while (true) {
        auto key = source.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        // The key must be copied before begin_member_value, since the view is good only until the
        // next call on the source.
        std::string name(**key);
        if (auto status = source.begin_member_value(); !status) return status;
        // A fresh value for each key. Reading straight into an existing entry would mix the
        // members of a repeated key with those of the earlier one.
        T value;
        if (auto status = read_value(source, value); !status) return status;
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return source.end_object();
}

// The object form: keys may come in any order, each field at most once. Fields whose key is
// missing are not touched, so they keep the values of the default-constructed record; whether that
// is permitted is checked once the last key has been read.
template <class R>
Status read_keyed(SpecSource& source, const RecordDesc<R>& record, R& out) {
    if (auto status = source.begin_object(); !status) return status;
    std::uint32_t seen = 0;  // one bit per field; no record has more than 16
    while (true) {
        auto key = source.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        const std::optional<std::size_t> index = record.find(**key);
        // Unknown keys are refused and not skipped, so a misspelt optional key does not pass
        // unnoticed. The message lists the accepted keys, aliases included.
        if (!index) return source.refuse_at_close('}', unknown_field(**key, record.names()));
        const FieldDesc<R>& field = record.fields[*index];
        // The table position is the bit number: row 0 uses bit 0 and row 15 uses bit 15. A shift
        // by 32 or more would be undefined, so a record with over 32 fields needs a wider mask.
        const std::uint32_t bit = std::uint32_t{1} << *index;
        // Key and alias share a row and therefore a bit, so giving both counts as a repetition.
        // The message names the main key even when the alias came second.
        if (seen & bit) return source.refuse_at_close('}', duplicate_field(field.key));
        seen |= bit;
        if (auto status = source.begin_member_value(); !status) return status;
        if (auto status = field.read(source, out); !status) return status;
    }
    // The first missing field in table order is the one reported. An empty object for a GpuSpec
    // fails with "missing field `uuid`" although index_at_resolution is missing too.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const FieldDesc<R>& field = record.fields[i];
        if (field.presence == Presence::Required && !(seen & (std::uint32_t{1} << i))) {
            return source.refuse_at_close('}', missing_field(field.key));
        }
    }
    return source.end_object();
}

// The array form: element i belongs to row i of the table. For a GpuSpec, two elements set uuid
// and index_at_resolution, and the other two fields keep their defaults; one element fails with
// "invalid length 1, expected struct GpuSpec with 4 elements".
template <class R>
Status read_positional(SpecSource& source, const RecordDesc<R>& record, R& out) {
    if (auto status = source.begin_array(); !status) return status;
    bool more = true;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const FieldDesc<R>& field = record.fields[i];
        // Once the array has ended, more stays false and the source is not asked again, as
        // next_element would then be called at the closing bracket a second time.
        if (more) {
            auto next = source.next_element();
            if (!next) return fail(next.error());
            more = *next;
        }
        if (!more) {
            // The loop goes on instead of stopping, so a Required or Optional field behind a
            // defaulted one is still noticed. An Optional field fails here too: it needs an
            // explicit null.
            if (field.presence == Presence::Defaulted) continue;
            return source.refuse_at_close(']', invalid_length(i, record.length_text()));
        }
        if (auto status = field.read(source, out); !status) return status;
    }
    // Elements beyond the last row are refused here by the source.
    return source.end_array();
}

// The shape of the input picks the form. An array is accepted for any record, an object for those
// without tuple text. A FanCurvePoint given as an object fails with "invalid type: map, expected a
// tuple of size 2".
template <class R>
Status read_record(SpecSource& source, R& out) {
    const RecordDesc<R>& record = describe(out);
    auto kind = source.peek();
    if (!kind) return fail(kind.error());
    if (*kind == JsonKind::Array) return read_positional(source, record, out);
    if (*kind == JsonKind::Object && record.tuple_text.empty()) return read_keyed(source, record, out);
    return refuse_type(source, *kind, record.type_text());
}

// Picks the reader from the member's exact type at compile time. Optionals, lists, maps and
// records come back here for what they contain, so nesting needs no further code. The integer
// types handled are uint32_t and int64_t; a member of another width falls to the record branch and
// does not compile.
template <class T>
Status read_value(SpecSource& source, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return read_text(source, out, "a string");
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(source, out);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return read_integer(source, out, "u32");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_integer(source, out, "i64");
    } else if constexpr (std::is_same_v<T, double>) {
        return read_double(source, out);
    } else if constexpr (std::is_same_v<T, RuntimeMode>) {
        return read_mode(source, out);
    } else if constexpr (is_optional_v<T>) {
        return read_optional(source, out);
    } else if constexpr (is_list_v<T>) {
        return read_list(source, out);
    } else if constexpr (is_map_v<T>) {
        return read_map(source, out);
    } else {
        return read_record(source, out);
    }
}

// ---- Writing ----------------------------------------------------------------------------------

template <class R>
Status write_record(std::string& out, const R& value);

// Writes one value; `key` names the field in a failure.
template <class T>
Status write_value(std::string& out, const T& value, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
        // A string that is not valid UTF-8 stops the writing. The failure names the field and
        // leaves out the bytes that could not be written.
        if (!append_json_string(out, value)) return fail(invalid_utf8(key));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(value ? "true" : "false");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        append_json_unsigned(out, value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        append_json_integer(out, value);
    } else if constexpr (std::is_same_v<T, double>) {
        append_json_double(out, value);
    } else if constexpr (std::is_same_v<T, RuntimeMode>) {
        out.push_back('"');
        // The names are plain lower-case letters and need no escaping. A mode read in object form
        // is written back as a string.
        out.append(runtime_mode_name(value));
        out.push_back('"');
    } else if constexpr (is_optional_v<T>) {
        if (!value) {
            out.append("null");
            return {};
        }
        // An optional has no name of its own, so the key of the field is passed on.
        return write_value(out, *value, key);
    } else if constexpr (is_list_v<T>) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out.push_back(',');
            // Elements report failures under the key of the list, without their index.
            if (auto status = write_value(out, value[i], key); !status) return status;
        }
        out.push_back(']');
    } else if constexpr (is_map_v<T>) {
        out.push_back('{');
        bool first = true;
        // std::map iterates in ascending key order, so equal maps give the same text whatever
        // order their members were read in.
        for (const auto& [name, element] : value) {
            if (!first) out.push_back(',');
            first = false;
            // An invalid name cannot be quoted in the message, so the field that holds the map is
            // named.
            if (!append_json_string(out, name)) return fail(invalid_utf8(key));
            out.push_back(':');
            if (auto status = write_value(out, element, key); !status) return status;
        }
        out.push_back('}');
    } else {
        // The key is dropped here because write_record passes the keys of the inner record's own
        // fields.
        return write_record(out, value);
    }
    return {};
}

// Keyed form, members in declaration order; records that exist only as arrays are written as arrays.
template <class R>
Status write_record(std::string& out, const R& value) {
    const RecordDesc<R>& record = describe(value);
    const bool positional = !record.tuple_text.empty();
    out.push_back(positional ? '[' : '{');
    // A flag and not the row index decides on the comma, since a row may have been omitted before
    // this one.
    bool first = true;
    for (const FieldDesc<R>& field : record.fields) {
        // Leaving out an element of an array would shift those behind it, so omission suits keyed
        // records. FanCurvePoint, the one record with tuple text, has no row with an omit rule.
        if (field.omitted && field.omitted(value)) continue;
        if (!first) out.push_back(',');
        first = false;
        if (!positional) {
            out.push_back('"');
            // The main key is written even if the value was read under its alias. Keys are taken
            // from the tables as they stand, without escaping, so a new key must not contain a
            // quote, a backslash or a control character.
            out.append(field.key);
            out.append("\":");
        }
        // On failure the text written so far stays in out, unfinished. The caller must discard it.
        if (auto status = field.write(out, value, field.key); !status) return status;
    }
    out.push_back(positional ? ']' : '}');
    return {};
}

// ---- Field tables -----------------------------------------------------------------------------

template <class T>
struct MemberPointer;
// Takes the record type out of a member pointer's type: &GpuSpec::uuid yields GpuSpec. A table row
// thus names its member once and the record type follows.
template <class R, class V>
struct MemberPointer<V R::*> {
    using Record = R;
};

// Builds one table row. The member is a template argument and not a function argument, so the
// lambdas below capture nothing and convert to the function pointers of FieldDesc. Presence
// governs reading and the write rule governs writing; the two are chosen separately.
template <auto Member, WriteRule rule = WriteRule::Always>
constexpr auto field(std::string_view key, Presence presence, std::string_view alias = {}) {
    using R = typename MemberPointer<decltype(Member)>::Record;
    FieldDesc<R> desc{
        key,
        alias,
        presence,
        [](SpecSource& source, R& record) { return read_value(source, record.*Member); },
        [](std::string& out, const R& record, std::string_view name) {
            return write_value(out, record.*Member, name);
        },
        nullptr,
    };
    // A row that may be left out needs a presence that tolerates the gap. Combined with Required,
    // the writer would produce objects that read_keyed refuses. The rows below pair both omit
    // rules with Defaulted, so a missing key reads back as the value that caused the omission.
    if constexpr (rule == WriteRule::OmitWhenAbsent) {
        desc.omitted = [](const R& record) { return !(record.*Member).has_value(); };
    } else if constexpr (rule == WriteRule::OmitWhenDefault) {
        // A NaN never equals its default and so is written (as null).
        desc.omitted = [](const R& record) { return record.*Member == R{}.*Member; };
    }
    return desc;
}

// A file path held as text: read only from a JSON string, refused as "expected path string".
template <auto Member>
constexpr auto path_field(std::string_view key, Presence presence) {
    auto desc = field<Member>(key, presence);
    using R = typename MemberPointer<decltype(Member)>::Record;
    // Replaces just the reader. Writing stays that of a normal string, so a path with invalid
    // UTF-8 fails like other text.
    desc.read = [](SpecSource& source, R& record) { return read_text(source, record.*Member, "path string"); };
    return desc;
}

constexpr auto Required = Presence::Required;
constexpr auto Defaulted = Presence::Defaulted;
constexpr auto Optional = Presence::Optional;

// Table and record are static, so the returned reference and the span inside it stay valid for the
// whole run. The two defaulted rows stand last, which lets the array form end after two elements.
const RecordDesc<GpuSpec>& describe(const GpuSpec&) {
    static constexpr FieldDesc<GpuSpec> fields[] = {
        field<&GpuSpec::uuid>("uuid", Required),
        field<&GpuSpec::index_at_resolution>("index_at_resolution", Required),
        field<&GpuSpec::pci_bus_id>("pci_bus_id", Defaulted),
        field<&GpuSpec::name>("name", Defaulted),
    };
    static constexpr RecordDesc<GpuSpec> record{"GpuSpec", fields};
    return record;
}

// With all five rows Required, the array form needs exactly five elements.
const RecordDesc<PlanItem>& describe(const PlanItem&) {
    static constexpr FieldDesc<PlanItem> fields[] = {
        field<&PlanItem::index>("index", Required),
        field<&PlanItem::voltage_mv>("voltage_mv", Required),
        field<&PlanItem::base_mhz>("base_mhz", Required),
        field<&PlanItem::target_mhz>("target_mhz", Required),
        field<&PlanItem::new_offset_mhz>("new_offset_mhz", Required),
    };
    static constexpr RecordDesc<PlanItem> record{"PlanItem", fields};
    return record;
}

// The five Optional rows may be missing as keys but not as elements: in array form their places
// must be filled, with null for an absent value. The writer puts null for them as well, so the
// keyed output has all seven keys.
const RecordDesc<FlattenTarget>& describe(const FlattenTarget&) {
    static constexpr FieldDesc<FlattenTarget> fields[] = {
        field<&FlattenTarget::source>("source", Required),
        field<&FlattenTarget::lock_clock_mhz>("lock_clock_mhz", Required),
        field<&FlattenTarget::lock_voltage_mv>("lock_voltage_mv", Optional),
        field<&FlattenTarget::end_voltage_mv>("end_voltage_mv", Optional),
        field<&FlattenTarget::tail_point_count>("tail_point_count", Optional),
        field<&FlattenTarget::ceiling_clock_mhz>("ceiling_clock_mhz", Optional),
        field<&FlattenTarget::tail_rise_bins>("tail_rise_bins", Optional),
    };
    static constexpr RecordDesc<FlattenTarget> record{"FlattenTarget", fields};
    return record;
}

// The last row is Required, so the array form needs all twelve elements, and the Defaulted
// presence of the rows before it helps the keyed form alone. The two average power fields
// disappear from the output when absent, while memory_offset_mhz and power_limit_w are written as
// null.
const RecordDesc<RuntimeProfile>& describe(const RuntimeProfile&) {
    using P = RuntimeProfile;
    static constexpr FieldDesc<P> fields[] = {
        path_field<&P::path>("path", Defaulted),
        field<&P::profile_id>("profile_id", Required),
        field<&P::profile_tier>("profile_tier", Defaulted),
        field<&P::profile_tier_key>("profile_tier_key", Defaulted),
        field<&P::plan>("plan", Required),
        field<&P::lock_clock_mhz>("lock_clock_mhz", Required),
        field<&P::candidate_voltage_mv>("candidate_voltage_mv", Required),
        field<&P::memory_offset_mhz>("memory_offset_mhz", Optional),
        field<&P::power_limit_w>("power_limit_w", Optional),
        field<&P::avg_power_w, WriteRule::OmitWhenAbsent>("avg_power_w", Defaulted),
        field<&P::base_avg_power_w, WriteRule::OmitWhenAbsent>("base_avg_power_w", Defaulted),
        field<&P::flatten_target>("flatten_target", Required),
    };
    static constexpr RecordDesc<P> record{"RuntimeProfile", fields};
    return record;
}

// The first ten rows are Required and the last six Defaulted, so an array of 10 to 16 elements is
// accepted. The third argument of some rows is a second key that is understood in reading but not
// written. The six defaulted fields appear in the output when they differ from their defaults.
const RecordDesc<AdaptivePolicySpec>& describe(const AdaptivePolicySpec&) {
    using A = AdaptivePolicySpec;
    constexpr auto OmitWhenDefault = WriteRule::OmitWhenDefault;
    static constexpr FieldDesc<A> fields[] = {
        field<&A::target_fps>("target_fps", Required),
        field<&A::target_slow_windows>("target_slow_windows", Required),
        field<&A::near_slow_windows>("near_slow_windows", Required),
        field<&A::comfort_windows>("comfort_windows", Required),
        field<&A::performance_comfort_windows>("performance_comfort_windows", Required),
        field<&A::demote_dwell_s>("demote_dwell_s", Required),
        field<&A::performance_demote_dwell_s>("performance_demote_dwell_s", Required),
        field<&A::cpu_bound_gpu_util_max_pct>("cpu_bound_gpu_util_max_pct", Required),
        field<&A::cpu_bound_peak_thread_min_pct>("cpu_bound_peak_thread_min_pct", Required),
        field<&A::cpu_bound_process_util_min_pct>("cpu_bound_process_util_min_pct", Required),
        field<&A::frame_cap_enter_gpu_pct, OmitWhenDefault>("frame_cap_enter_gpu_pct", Defaulted,
                                                            "capped_gpu_util_max_pct"),
        field<&A::frame_cap_exit_gpu_pct, OmitWhenDefault>("frame_cap_exit_gpu_pct", Defaulted,
                                                           "capped_exit_gpu_util_pct"),
        field<&A::frame_cap_confirm_windows, OmitWhenDefault>("frame_cap_confirm_windows", Defaulted),
        field<&A::frame_cap_exit_pacing_pct, OmitWhenDefault>("frame_cap_exit_pacing_pct", Defaulted),
        field<&A::desktop_idle_gpu_pct, OmitWhenDefault>("desktop_idle_gpu_pct", Defaulted,
                                                         "desktop_idle_gpu_util_max_pct"),
        field<&A::desktop_idle_after_s, OmitWhenDefault>("desktop_idle_after_s", Defaulted),
    };
    static constexpr RecordDesc<A> record{"AdaptivePolicySpec", fields};
    return record;
}

const RecordDesc<AdaptiveSpec>& describe(const AdaptiveSpec&) {
    static constexpr FieldDesc<AdaptiveSpec> fields[] = {
        field<&AdaptiveSpec::initial_tier>("initial_tier", Required),
        field<&AdaptiveSpec::profiles>("profiles", Required),
        field<&AdaptiveSpec::policy>("policy", Required),
    };
    static constexpr RecordDesc<AdaptiveSpec> record{"AdaptiveSpec", fields};
    return record;
}

// The tuple text makes this record an array in both directions: [60, 45] is a temperature of 60
// and a speed of 45. The number in the text is not derived from the table, so it must be kept in
// step with the rows.
const RecordDesc<FanCurvePoint>& describe(const FanCurvePoint&) {
    static constexpr FieldDesc<FanCurvePoint> fields[] = {
        field<&FanCurvePoint::temperature_c>("temperature_c", Required),
        field<&FanCurvePoint::speed_pct>("speed_pct", Required),
    };
    static constexpr RecordDesc<FanCurvePoint> record{"FanCurvePoint", fields, "a tuple of size 2"};
    return record;
}

// Only the two curve source rows may be missing, and only as keys. An array needs all fifteen
// elements, with null where a source is absent.
const RecordDesc<FanConfig>& describe(const FanConfig&) {
    using F = FanConfig;
    static constexpr FieldDesc<F> fields[] = {
        field<&F::poll_interval_s>("poll_interval_s", Required),
        field<&F::curve>("curve", Required),
        field<&F::hysteresis_c>("hysteresis_c", Required),
        field<&F::mode>("mode", Required),
        field<&F::min_fan_speed_pct>("min_fan_speed_pct", Required),
        field<&F::max_fan_speed_pct>("max_fan_speed_pct", Required),
        field<&F::max_step_up_pct_per_s>("max_step_up_pct_per_s", Required),
        field<&F::max_step_down_pct_per_s>("max_step_down_pct_per_s", Required),
        field<&F::manual_enable_temp_c>("manual_enable_temp_c", Required),
        field<&F::auto_restore_temp_c>("auto_restore_temp_c", Required),
        field<&F::emergency_auto_override_temp_c>("emergency_auto_override_temp_c", Required),
        field<&F::emergency_auto_resume_temp_c>("emergency_auto_resume_temp_c", Required),
        field<&F::force_update_every_poll>("force_update_every_poll", Required),
        field<&F::curve_source>("curve_source", Optional),
        field<&F::curve_source_path>("curve_source_path", Optional),
    };
    static constexpr RecordDesc<F> record{"FanConfig", fields};
    return record;
}

// notice is last and Defaulted, so an array of two elements is complete. It has no omit rule and
// is written in every case.
const RecordDesc<FanSpec>& describe(const FanSpec&) {
    static constexpr FieldDesc<FanSpec> fields[] = {
        field<&FanSpec::enabled>("enabled", Required),
        field<&FanSpec::config>("config", Required),
        field<&FanSpec::notice>("notice", Defaulted),
    };
    static constexpr RecordDesc<FanSpec> record{"FanSpec", fields};
    return record;
}

const RecordDesc<RuntimePolicySpec>& describe(const RuntimePolicySpec&) {
    static constexpr FieldDesc<RuntimePolicySpec> fields[] = {
        field<&RuntimePolicySpec::enable_persistence_mode>("enable_persistence_mode", Required),
    };
    static constexpr RecordDesc<RuntimePolicySpec> record{"RuntimePolicySpec", fields};
    return record;
}

const RecordDesc<OverlaySpec>& describe(const OverlaySpec&) {
    static constexpr FieldDesc<OverlaySpec> fields[] = {
        field<&OverlaySpec::enabled>("enabled", Required),
        field<&OverlaySpec::update_interval_s>("update_interval_s", Required),
    };
    static constexpr RecordDesc<OverlaySpec> record{"OverlaySpec", fields};
    return record;
}

// The table checks shape and types, not meaning. Mode is not tied to static_profile or adaptive:
// the mode "static" with a missing static_profile reads successfully, and format_version is not
// compared with anything. Code that uses the spec has to test those relations itself.
const RecordDesc<RuntimeSpec>& describe(const RuntimeSpec&) {
    using S = RuntimeSpec;
    static constexpr FieldDesc<S> fields[] = {
        field<&S::format_version>("format_version", Required),
        field<&S::gpu>("gpu", Required),
        field<&S::mode>("mode", Required),
        field<&S::static_profile>("static_profile", Optional),
        field<&S::adaptive>("adaptive", Optional),
        field<&S::fan>("fan", Required),
        field<&S::policy>("policy", Required),
        field<&S::overlay>("overlay", Required),
    };
    static constexpr RecordDesc<S> record{"RuntimeSpec", fields};
    return record;
}

// The specs are read whole, so one malformed entry fails the entire history and no partial list
// comes back.
const RecordDesc<AppliedRuntimeHistory>& describe(const AppliedRuntimeHistory&) {
    static constexpr FieldDesc<AppliedRuntimeHistory> fields[] = {
        field<&AppliedRuntimeHistory::format_version>("format_version", Required),
        field<&AppliedRuntimeHistory::specs>("specs", Required),
    };
    static constexpr RecordDesc<AppliedRuntimeHistory> record{"AppliedRuntimeHistory", fields};
    return record;
}

// T may be a record or a list of records, since read_value accepts both. The record starts
// default-constructed, which is where the values of missing fields come from, and is dropped on
// failure.
template <class T>
Result<T> read_from_value(const nlohmann::json& value) {
    ValueSource source(value);
    T record;
    if (auto status = read_value(source, record); !status) return fail(status.error());
    return record;
}

// Reads one value from the reader's present position and does not test what follows it, so a
// record can be read from inside a larger text.
template <class T>
Result<T> read_from_text(JsonPullReader& reader) {
    TextSource source(reader);
    T record;
    if (auto status = read_value(source, record); !status) return fail(status.error());
    return record;
}

// For a text that holds the record and nothing else. finish is called after a successful read, so
// a failure of the record itself is the one reported.
template <class T>
Result<T> read_whole_text(std::string_view text) {
    JsonPullReader reader(text);
    Result<T> record = read_from_text<T>(reader);
    if (!record) return record;
    if (auto status = reader.finish(); !status) return fail(status.error());
    return record;
}

}  // namespace

// The bounds check of at() makes a value outside the three modes throw std::out_of_range instead
// of reading past the list.
std::string_view runtime_mode_name(RuntimeMode mode) { return kModeNames.at(static_cast<std::size_t>(mode)); }

Result<RuntimeSpec> runtime_spec_from_value(const nlohmann::json& value) {
    return read_from_value<RuntimeSpec>(value);
}

// Leaves the rest of the text to the caller, who also has to finish the reader. The overload for a
// string_view does both steps itself.
Result<RuntimeSpec> runtime_spec_from_json(JsonPullReader& reader) { return read_from_text<RuntimeSpec>(reader); }

Result<RuntimeSpec> runtime_spec_from_json(std::string_view text) { return read_whole_text<RuntimeSpec>(text); }

// The value must be an array; an object is refused with "invalid type: map, expected a sequence".
// The first spec that fails ends the reading.
Result<std::vector<RuntimeSpec>> runtime_specs_from_value(const nlohmann::json& value) {
    return read_from_value<std::vector<RuntimeSpec>>(value);
}

Result<AppliedRuntimeHistory> applied_runtime_history_from_json(std::string_view text) {
    return read_whole_text<AppliedRuntimeHistory>(text);
}

// Appends to out without clearing it. After a failure, out still ends with the part written up to
// the offending string.
Status write_runtime_spec(const RuntimeSpec& spec, std::string& out) { return write_record(out, spec); }

// The key is used twice: as the name of the member in the object, and as the name in a failure for
// which no inner record supplies a closer one.
Status write_specs_field(JsonObjectWriter& object, const std::vector<RuntimeSpec>& specs) {
    constexpr std::string_view key = "specs";
    return write_value(object.member(key), specs, key);
}

// Like write_runtime_spec this appends to out. The written form is keyed, with format_version
// before specs, and can be read back by applied_runtime_history_from_json when out held nothing
// before.
Status write_applied_runtime_history(const AppliedRuntimeHistory& history, std::string& out) {
    return write_record(out, history);
}
