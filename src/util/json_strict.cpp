/*
 * Turns JSON text into a Node tree and reads typed values out of it. parse() runs nlohmann's SAX
 * parser with TreeBuilder as its handler, so repeated keys and number texts reach the tree before
 * a library object could merge or drop them. The builder hangs each value under the container on
 * top of its stack, and the first failure stops the parse and becomes the error text. The read
 * functions then check a node's kind and range and word their refusals through describe().
 */
#include "util/json_strict.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace quorvel::json {
namespace {

// Counts containers open at once: 128 nested arrays are accepted, the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Handler for nlohmann's sax_parse, which dictates the public names and signatures. Each callback
// answers true to go on and false to stop the parser.
class TreeBuilder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return put(std::move(n));
    }
    // Called for integers written with a minus sign, so -0 arrives as Int 0 and not as UInt.
    bool number_integer(number_integer_t v) {
        Node n;
        n.kind = Node::Kind::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::UInt;
        n.u = v;
        return put(std::move(n));
    }
    // Integers too large for 64 bits arrive here as well. The text is kept so that describe() can
    // show the number as it was written.
    bool number_float(number_float_t v, const string_t& text) {
        Node n;
        n.kind = Node::Kind::Float;
        n.f = v;
        n.s = text;
        return put(std::move(n));
    }
    bool string(string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t& /*unused*/) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t /*unused*/) {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    // Held until the member's value arrives and attach() uses it up. A value follows its key
    // directly, so one slot is enough even when objects nest.
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*unused*/) {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ...".
        if (auto p = what.find("] "); p != std::string::npos) {
            what = what.substr(p + 2);
        }
        (void)position;
        return fail(what);
    }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    Node take_root() { return std::move(root_); }

private:
    // Keeps the first message only; the false it answers is what stops the parser.
    bool fail(std::string msg) {
        if (error_.empty()) {
            error_ = std::move(msg);
        }
        return false;
    }

    // Places a node in the tree and returns its address there. Growing a vector may move the
    // siblings in it, but those are closed by then: the stack holds only the chain of open
    // containers, and just the innermost one grows. That keeps the stacked pointers valid.
    Node* attach(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key_), std::move(n));
        // A moved-from string has no promised content, so it is emptied for the next key.
        pending_key_.clear();
        return &parent.members.back().second;
    }

    bool put(Node n) {
        attach(std::move(n));
        return true;
    }

    bool open(Node n) {
        // The stack counts the containers already open, so this check comes before the new one is
        // attached.
        if (stack_.size() >= kMaxDepth) {
            return fail("recursion limit exceeded");
        }
        stack_.push_back(attach(std::move(n)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string pending_key_;
    std::string error_;
};

// Borrows the library's escaping for quotes and control characters. The replace handler writes
// U+FFFD for invalid UTF-8, where the default one would throw.
std::string quote(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Node> parse(std::string_view text) {
    // nlohmann skips a leading byte-order mark silently, so it has to be refused before the parser
    // sees it.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return make_error("expected value at line 1 column 1");
    }
    TreeBuilder builder;
    // The last two arguments demand that the whole text is used up and that comments are errors.
    const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok || builder.failed()) {
        return make_error(builder.failed() ? builder.error() : std::string("invalid JSON"));
    }
    return builder.take_root();
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
        case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
        case Node::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
        case Node::Kind::Float: return "floating point `" + n.s + "`";
        case Node::Kind::String: return "string " + quote(n.s);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Node& n, std::string_view expected) {
    return make_error("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

namespace {
// For a number of an integer kind that does not fit: -1 read as u32 gives "invalid value: integer
// `-1`, expected u32".
Error invalid_value(const Node& n, std::string_view expected) {
    return make_error("invalid value: " + describe(n) + ", expected " + std::string(expected));
}
}  // namespace

Result<std::string> read_string(const Node& n) {
    if (n.kind != Node::Kind::String) {
        return invalid_type(n, "a string");
    }
    return n.s;
}

Result<bool> read_bool(const Node& n) {
    if (n.kind != Node::Kind::Bool) {
        return invalid_type(n, "a boolean");
    }
    return n.b;
}

Result<std::uint32_t> read_u32(const Node& n) {
    if (n.kind == Node::Kind::UInt) {
        if (n.u > std::numeric_limits<std::uint32_t>::max()) {
            return invalid_value(n, "u32");
        }
        return static_cast<std::uint32_t>(n.u);
    }
    // An integer with a minus sign is the wrong value, not the wrong type, and the wording says
    // so.
    if (n.kind == Node::Kind::Int) {
        return invalid_value(n, "u32");
    }
    // Floats end here even when they are whole, so 5.0 is not read as 5.
    return invalid_type(n, "u32");
}

Result<std::int64_t> read_i64(const Node& n) {
    if (n.kind == Node::Kind::Int) {
        return n.i;
    }
    if (n.kind == Node::Kind::UInt) {
        // Compared as unsigned so that the cast below cannot overflow: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return invalid_value(n, "i64");
        }
        return static_cast<std::int64_t>(n.u);
    }
    return invalid_type(n, "i64");
}

Result<std::optional<std::string>> read_opt_string(const Node& n) {
    if (n.kind == Node::Kind::Null) {
        return std::optional<std::string>{};
    }
    auto s = read_string(n);
    // A number or an object gets read_string's refusal, which says "expected a string" and does
    // not mention null.
    if (!s) {
        return s.error();
    }
    return std::optional<std::string>(std::move(s).value());
}

Result<std::optional<std::int64_t>> read_opt_i64(const Node& n) {
    if (n.kind == Node::Kind::Null) {
        return std::optional<std::int64_t>{};
    }
    auto v = read_i64(n);
    if (!v) {
        return v.error();
    }
    return std::optional<std::int64_t>(v.value());
}

}  // namespace quorvel::json
