// A strict JSON reader that keeps what a plain JSON library hides: repeated
// keys, the kind of each number, and member order. Record readers walk the
// tree and answer texts in the usual JSON-reader wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quorvel::json {

struct Node {
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;   // Kind::Int (negative integers)
    std::uint64_t u = 0;  // Kind::UInt (non-negative integers)
    double f = 0.0;       // Kind::Float
    std::string s;        // Kind::String; the number's text for Kind::Float
    std::vector<Node> items;                           // Kind::Array
    std::vector<std::pair<std::string, Node>> members;  // Kind::Object, in text order, repeats kept
};

// Parses one JSON value. Only JSON whitespace may surround it; a byte-order
// mark, comments, trailing text and nesting deeper than 128 are refused.
Result<Node> parse(std::string_view text);

// How a value is named in a refusal: `null`, "boolean `true`", "string \"x\"",
// "integer `5`", "floating point `1.5`", "sequence", "map".
std::string describe(const Node& n);

// "invalid type: {describe(n)}, expected {expected}".
Error invalid_type(const Node& n, std::string_view expected);

Result<std::string> read_string(const Node& n);
Result<bool> read_bool(const Node& n);
Result<std::uint32_t> read_u32(const Node& n);
Result<std::int64_t> read_i64(const Node& n);
// null reads as absent.
Result<std::optional<std::string>> read_opt_string(const Node& n);
Result<std::optional<std::int64_t>> read_opt_i64(const Node& n);

}  // namespace quorvel::json
