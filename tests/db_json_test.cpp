/*
 * Checks the exact JSON text that database records are written as, and the record or refusal
 * message that results from reading such text. The write tests pass a record through compact() and
 * compare whole strings, so key order, nulls, escapes and number format all matter. The read tests
 * keep inputs and expected outcomes in tables of ReadCase, and check_read prints an accepted
 * record with compact() again before comparing. Reading is thus judged through the writer, and a
 * mistake in the writer can make both groups fail. No database is opened, and the tests share just
 * constants.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/json.hpp"
#include "util/json_strict.hpp"

namespace quorvel {
namespace {

// The type of the value selects the to_json_value overload, so single records and vectors of them
// go through the same helper.
template <class T>
std::string compact(const T& value) {
    return to_compact_json(to_json_value(value));
}

// ---- writers: exact compact text ----

TEST(DbJsonWrite, HealthCountsAreIntegersInFieldOrder) {
    // The values are given in the order of the struct's members and all differ, so two swapped
    // counts would show. The last one would lose digits if it passed through a double.
    DbHealth health{0, 1, 2, 3, std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(compact(health),
              R"({"transcriptions":0,"corrections":1,"vocabulary":2,"app_profiles":3,)"
              R"("snippets":9223372036854775807})");
}

TEST(DbJsonWrite, CorrectionRowWithNullsNegativesAndEscapes) {
    CorrectionRow row;
    row.id = -7;
    row.wrong = "s\xC3\xA4y \"hi\"\nthere";  // "säy", quotes, a line feed
    // An empty text is written as "" and stays distinct from the missing context, which is written
    // as null.
    row.right = "";
    row.context = std::nullopt;
    row.app_bundle_id = "com.example.\xE6\x97\xA5";  // a CJK character
    row.count = 3;
    row.last_seen_at = std::numeric_limits<std::int64_t>::min();
    row.source = "auto";
    EXPECT_EQ(compact(row),
              "{\"id\":-7,\"wrong\":\"s\xC3\xA4y \\\"hi\\\"\\nthere\",\"right\":\"\",\"context\":null,"
              "\"app_bundle_id\":\"com.example.\xE6\x97\xA5\",\"count\":3,"
              "\"last_seen_at\":-9223372036854775808,\"source\":\"auto\"}");

    row.context = "tab\there\x01";
    row.app_bundle_id = std::nullopt;
    EXPECT_EQ(compact(row),
              "{\"id\":-7,\"wrong\":\"s\xC3\xA4y \\\"hi\\\"\\nthere\",\"right\":\"\",\"context\":\"tab\\there\\u0001\","
              "\"app_bundle_id\":null,\"count\":3,"
              "\"last_seen_at\":-9223372036854775808,\"source\":\"auto\"}");
}

TEST(DbJsonWrite, VocabularyWeightIsANumberOrNullWhenNotFinite) {
    VocabularyRow row{4, "Kubernetes", 1.5, "correction", std::nullopt, 1700000000};
    EXPECT_EQ(compact(row),
              R"({"id":4,"term":"Kubernetes","weight":1.5,"source":"correction","app_bundle_id":null,)"
              R"("created_at":1700000000})");

    row.app_bundle_id = "code";
    // A whole number keeps its ".0", which marks the field as a floating point value for readers
    // that tell the two kinds apart.
    row.weight = 1.0;
    EXPECT_EQ(compact(row),
              R"({"id":4,"term":"Kubernetes","weight":1.0,"source":"correction","app_bundle_id":"code",)"
              R"("created_at":1700000000})");

    // JSON has no notation for NaN or the infinities, so null stands in for them and the text
    // stays valid.
    for (double weight : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        row.weight = weight;
        // The value tree itself must hold null. Checking just the printed text would not show
        // whether the conversion or the printing had replaced the number.
        EXPECT_TRUE(to_json_value(row)["weight"].is_null()) << weight;
        EXPECT_EQ(compact(row),
                  R"({"id":4,"term":"Kubernetes","weight":null,"source":"correction","app_bundle_id":"code",)"
                  R"("created_at":1700000000})");
    }
}

TEST(DbJsonWrite, AppProfileRowWithAndWithoutOptionals) {
    // prompt_template, preferred_model and last_used_at are left unset and must still appear as
    // keys with null. The three flags that precede code_case are not all alike, so a mix-up with
    // enabled or phonetic_match would show.
    AppProfileRow row;
    row.bundle_id = "org.gnome.Terminal";
    row.display_name = "Terminal";
    row.postprocess_mode = "code";
    row.enabled = false;
    row.auto_apply_replacements = true;
    row.phonetic_match = false;
    row.code_case = "kebab";
    row.use_count = 0;
    row.is_persisted = true;
    EXPECT_EQ(compact(row),
              R"({"bundle_id":"org.gnome.Terminal","display_name":"Terminal","prompt_template":null,)"
              R"("postprocess_mode":"code","preferred_model":null,"enabled":false,)"
              R"("auto_apply_replacements":true,"phonetic_match":false,"code_case":"kebab",)"
              R"("last_used_at":null,"use_count":0,"is_persisted":true})");

    row.prompt_template = "Use \"shell\" words\n";
    row.preferred_model = "small";
    // A negative time is an ordinary value here and is written as a number, not taken as a sign
    // for "never used".
    row.last_used_at = -1;
    row.use_count = 12;
    EXPECT_EQ(compact(row),
              R"({"bundle_id":"org.gnome.Terminal","display_name":"Terminal",)"
              R"("prompt_template":"Use \"shell\" words\n",)"
              R"("postprocess_mode":"code","preferred_model":"small","enabled":false,)"
              R"("auto_apply_replacements":true,"phonetic_match":false,"code_case":"kebab",)"
              R"("last_used_at":-1,"use_count":12,"is_persisted":true})");
}

TEST(DbJsonWrite, SnippetRow) {
    // The expansion mixes a line feed, quotes and a dash outside ASCII: the first two are escaped
    // and the dash stays as raw bytes. The second round flips the flag and uses a negative id, and
    // both are written as they are.
    SnippetRow row{2, "insert email signature", "Best,\n[your name] \xE2\x80\x94 \"me\"", false, 1700000001};
    EXPECT_EQ(compact(row), "{\"id\":2,\"trigger\":\"insert email signature\","
                            "\"expansion\":\"Best,\\n[your name] \xE2\x80\x94 \\\"me\\\"\",\"is_dynamic\":false,"
                            "\"created_at\":1700000001}");
    row.id = -1;
    row.is_dynamic = true;
    EXPECT_EQ(compact(row), "{\"id\":-1,\"trigger\":\"insert email signature\","
                            "\"expansion\":\"Best,\\n[your name] \xE2\x80\x94 \\\"me\\\"\",\"is_dynamic\":true,"
                            "\"created_at\":1700000001}");
}

TEST(DbJsonWrite, HistoryAndStatisticsRecords) {
    // These records are built in member order and printed directly, once with a missing
    // application and once with one. Negative times and averages pass through without being
    // clamped to 0.
    EXPECT_EQ(compact(RecentTranscription{9, 1700000002, "hello \"world\"\n", std::nullopt}),
              R"({"id":9,"created_at":1700000002,"cleaned_text":"hello \"world\"\n","app_bundle_id":null})");
    EXPECT_EQ(compact(RecentTranscription{9, -3, "\xC3\xA9t\xC3\xA9", "firefox"}),
              "{\"id\":9,\"created_at\":-3,\"cleaned_text\":\"\xC3\xA9t\xC3\xA9\",\"app_bundle_id\":\"firefox\"}");
    EXPECT_EQ(compact(UsageWindow{120, 7, 45000, 2, -1}),
              R"({"words":120,"dictations":7,"duration_ms_total":45000,"edited":2,"avg_latency_ms":-1})");
    EXPECT_EQ(compact(AppBreakdown{"code", "Visual \"Code\"", 30, 4}),
              R"({"bundle_id":"code","display_name":"Visual \"Code\"","words":30,"dictations":4})");
}

TEST(DbJsonWrite, DailyBucketEditRateIsShortestRoundTripNumber) {
    struct Case {
        double rate;
        const char* text;
    };
    // The writer picks the fewest digits that still identify the double. One tenth therefore
    // prints as 0.1, while 1/3 needs 16 digits and 1/7 needs 17. Whole values keep their ".0".
    const Case cases[] = {
        {0.0, "0.0"},
        {0.5, "0.5"},
        {1.0, "1.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {0.1, "0.1"},
        {1.0 / 7.0, "0.14285714285714285"},
    };
    for (const Case& c : cases) {
        const std::string text = compact(DailyBucket{"2024-03-09", 15, 3, c.rate});
        EXPECT_EQ(text, std::string(R"({"date":"2024-03-09","words":15,"dictations":3,"edit_rate":)") + c.text + "}");

        // The text reads back as the very same double.
        auto node = json::parse(text);
        ASSERT_TRUE(node.ok()) << node.message();
        // This takes the last member of the object, so it relies on edit_rate being written last
        // and on the parser keeping the order of the text.
        const json::Node& rate = node->members.back().second;
        // Without the ".0", the rates 0 and 1 would be read back as integers and fail here.
        ASSERT_EQ(rate.kind, json::Node::Kind::Float) << text;
        // Exact comparison is intended: too few digits would give a neighbouring double.
        EXPECT_EQ(rate.f, c.rate) << text;
    }
}

TEST(DbJsonWrite, ListsAreArraysInGivenOrder) {
    // An empty list is an empty array, not null.
    EXPECT_EQ(compact(std::vector<SnippetRow>{}), "[]");
    EXPECT_EQ(compact(std::vector<DailyBucket>{{"2024-03-08", 1, 1, 0.0}, {"2024-03-09", 4, 2, 0.5}}),
              R"([{"date":"2024-03-08","words":1,"dictations":1,"edit_rate":0.0},)"
              R"({"date":"2024-03-09","words":4,"dictations":2,"edit_rate":0.5}])");
    // "b" stands before "a" on purpose. The writer must not sort, because the order of such a list
    // carries the ranking made by the query.
    EXPECT_EQ(compact(std::vector<AppBreakdown>{{"b", "B", 9, 1}, {"a", "A", 2, 5}}),
              R"([{"bundle_id":"b","display_name":"B","words":9,"dictations":1},)"
              R"({"bundle_id":"a","display_name":"A","words":2,"dictations":5}])");
    EXPECT_EQ(compact(std::vector<CorrectionRow>{{1, "teh", "the", std::nullopt, std::nullopt, 1, 5, "manual"}}),
              R"([{"id":1,"wrong":"teh","right":"the","context":null,"app_bundle_id":null,"count":1,)"
              R"("last_seen_at":5,"source":"manual"}])");
    // Fields with null and with a value can stand side by side in one list, since each element is
    // written on its own.
    EXPECT_EQ(compact(std::vector<VocabularyRow>{{1, "A", 2.0, "user", std::nullopt, 0},
                                                 {2, "b", 0.25, "user", "x", 0}}),
              R"([{"id":1,"term":"A","weight":2.0,"source":"user","app_bundle_id":null,"created_at":0},)"
              R"({"id":2,"term":"b","weight":0.25,"source":"user","app_bundle_id":"x","created_at":0}])");
}

TEST(DbJsonWrite, InvalidUtf8IsReplacedNotThrown) {
    // FF can never be part of UTF-8, and E2 82 is the start of a three-byte character that was cut
    // off. Each of the two places becomes one U+FFFD (EF BF BD), so the two leftover bytes give a
    // single replacement.
    SnippetRow row{1, "bad \xFF byte", "cut \xE2\x82", false, 0};
    std::string text;
    // One damaged text in the database must not stop a whole list from being written. The
    // assertion ends the test if an exception escapes, as text would then be empty.
    ASSERT_NO_THROW(text = compact(row));
    EXPECT_EQ(text, "{\"id\":1,\"trigger\":\"bad \xEF\xBF\xBD byte\",\"expansion\":\"cut \xEF\xBF\xBD\","
                    "\"is_dynamic\":false,\"created_at\":0}");
}

// ---- readers ----

// Expected outcome of a read: the record as this writer prints it, or the
// refusal text.
struct Refused {
    // Compared in full, so the wording of a refusal is part of what these tests hold fixed. Having
    // its own type keeps a refusal apart from an expected record, which is a plain string in the
    // same variant.
    std::string message;
};
using Outcome = std::variant<std::string, Refused>;

// One line of a read table. A bare string in the last place means the input is accepted and prints
// like that; a Refused means it is turned down with that message.
struct ReadCase {
    const char* name;
    std::string input;
    Outcome expected;
};

// Compares one result with its expected outcome. A failed assertion leaves just this function, so
// the remaining cases of the table still run, and the trace names the case that failed.
template <class Row>
void check_read(const ReadCase& c, const Result<Row>& got) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.input);
    if (const auto* refused = std::get_if<Refused>(&c.expected)) {
        // The streamed part is evaluated just when the assertion fails. At that point the result
        // does hold a record, so value() may be called.
        ASSERT_FALSE(got.ok()) << "read as " << compact(got.value());
        EXPECT_EQ(got.message(), refused->message);
    } else {
        ASSERT_TRUE(got.ok()) << got.message();
        // Comparing the printed form covers the fields the input left out as well, because the
        // writer prints their default values too.
        EXPECT_EQ(compact(got.value()), std::get<std::string>(c.expected));
    }
}

// What a profile looks like when its optional keys are absent: the optionals are null,
// auto_apply_replacements and phonetic_match are true, and code_case is "snake".
constexpr const char* kProfileMinimalOut =
    R"({"bundle_id":"app","display_name":"App","prompt_template":null,"postprocess_mode":"plain",)"
    R"("preferred_model":null,"enabled":false,"auto_apply_replacements":true,"phonetic_match":true,)"
    R"("code_case":"snake","last_used_at":null,"use_count":3,"is_persisted":true})";

// The fields that have defaults hold other values here: both flags are false, the case is "camel"
// and the optionals are set. A reader that skipped one of these keys would be noticed.
constexpr const char* kProfileFullOut =
    R"({"bundle_id":"app","display_name":"App","prompt_template":"p","postprocess_mode":"code",)"
    R"("preferred_model":"m","enabled":true,"auto_apply_replacements":false,"phonetic_match":false,)"
    R"("code_case":"camel","last_used_at":-5,"use_count":2,"is_persisted":false})";

TEST(DbJsonRead, AppProfileRow) {
    // Keys are handled in the order of the text, and the first problem ends the read. A repeated
    // key is refused before its second value is looked at; missing keys are reported after the
    // whole object, in field order. Unknown keys may repeat. Arrays go by position and need all
    // twelve values, even those an object may omit, and a wrong type is reported before a wrong
    // length. 9223372036854775808 is one above the i64 range but fits u64, so it is a bad value;
    // 18446744073709551616 exceeds u64 as well and counts as a float.
    const ReadCase cases[] = {
        {"all keys in field order", kProfileFullOut, kProfileFullOut},
        {"keys in another order, unknown keys ignored",
         R"({"is_persisted":false,"extra":{"a":[1,{"b":null}],"a":2},"use_count":2,"last_used_at":-5,)"
         R"("code_case":"camel","phonetic_match":false,"auto_apply_replacements":false,"enabled":true,)"
         R"("preferred_model":"m","postprocess_mode":"code","prompt_template":"p","display_name":"App",)"
         R"("extra":"again","bundle_id":"app"})",
         kProfileFullOut},
        {"absent optional keys take their defaults",
         R"({"bundle_id":"app","display_name":"App","postprocess_mode":"plain","enabled":false,)"
         R"("use_count":3,"is_persisted":true})",
         kProfileMinimalOut},
        {"null optionals read as absent",
         R"({"bundle_id":"app","display_name":"App","prompt_template":null,"postprocess_mode":"plain",)"
         R"("preferred_model":null,"enabled":false,"last_used_at":null,"use_count":3,"is_persisted":true})",
         kProfileMinimalOut},
        {"values are kept as given, not checked here",
         R"({"bundle_id":"  ","display_name":"","postprocess_mode":"Plain","enabled":true,)"
         R"("code_case":"UPPER","use_count":-9223372036854775808,"is_persisted":false})",
         R"({"bundle_id":"  ","display_name":"","prompt_template":null,"postprocess_mode":"Plain",)"
         R"("preferred_model":null,"enabled":true,"auto_apply_replacements":true,"phonetic_match":true,)"
         R"("code_case":"UPPER","last_used_at":null,"use_count":-9223372036854775808,"is_persisted":false})"},

        {"missing required key",
         R"({"display_name":"App","postprocess_mode":"plain","enabled":false,"use_count":3,"is_persisted":true})",
         Refused{"missing field `bundle_id`"}},
        {"first missing key in field order is named",
         R"({"bundle_id":"app","postprocess_mode":"plain","enabled":false,"use_count":3})",
         Refused{"missing field `display_name`"}},
        {"missing last required key",
         R"({"bundle_id":"app","display_name":"App","postprocess_mode":"plain","enabled":false,"use_count":3})",
         Refused{"missing field `is_persisted`"}},
        {"empty object", "{}", Refused{"missing field `bundle_id`"}},
        {"repeated known key",
         R"({"bundle_id":"app","enabled":true,"display_name":"App","enabled":true})",
         Refused{"duplicate field `enabled`"}},
        {"repeated optional key, even with equal null values",
         R"({"prompt_template":null,"prompt_template":null})", Refused{"duplicate field `prompt_template`"}},
        {"type error in the first occurrence comes before the duplicate",
         R"({"enabled":1,"enabled":true})", Refused{"invalid type: integer `1`, expected a boolean"}},
        {"duplicate comes before a type error in the repeat",
         R"({"enabled":true,"enabled":1})", Refused{"duplicate field `enabled`"}},
        {"type error comes before missing keys", R"({"bundle_id":5})",
         Refused{"invalid type: integer `5`, expected a string"}},
        {"null is no text", R"({"bundle_id":"app","display_name":null})",
         Refused{"invalid type: null, expected a string"}},
        {"null is no boolean for a defaulted key", R"({"auto_apply_replacements":null})",
         Refused{"invalid type: null, expected a boolean"}},
        {"null is no text for code_case", R"({"code_case":null})",
         Refused{"invalid type: null, expected a string"}},
        {"optional text of the wrong type", R"({"preferred_model":false})",
         Refused{"invalid type: boolean `false`, expected a string"}},
        {"optional integer of the wrong type", R"({"last_used_at":"yesterday"})",
         Refused{"invalid type: string \"yesterday\", expected i64"}},
        {"boolean given as text", R"({"is_persisted":"true"})",
         Refused{"invalid type: string \"true\", expected a boolean"}},
        {"integer above i64", R"({"use_count":9223372036854775808})",
         Refused{"invalid value: integer `9223372036854775808`, expected i64"}},
        {"integer beyond u64 reads as a float", R"({"use_count":18446744073709551616})",
         Refused{"invalid type: floating point `18446744073709551616`, expected i64"}},
        {"fraction for an integer", R"({"use_count":1.0})",
         Refused{"invalid type: floating point `1.0`, expected i64"}},
        {"nested object for a text", R"({"bundle_id":{}})", Refused{"invalid type: map, expected a string"}},

        {"null instead of a record", "null", Refused{"invalid type: null, expected struct AppProfileRow"}},
        {"text instead of a record", R"("app")",
         Refused{"invalid type: string \"app\", expected struct AppProfileRow"}},
        {"number instead of a record", "-4", Refused{"invalid type: integer `-4`, expected struct AppProfileRow"}},
        {"boolean instead of a record", "true",
         Refused{"invalid type: boolean `true`, expected struct AppProfileRow"}},

        {"array with all twelve values",
         R"(["app","App","p","code","m",true,false,false,"camel",-5,2,false])", kProfileFullOut},
        {"array with nulls for the optionals",
         R"(["app","App",null,"plain",null,false,true,true,"snake",null,3,true])", kProfileMinimalOut},
        {"array one short", R"(["app","App",null,"plain",null,false,true,true,"snake",null,3])",
         Refused{"invalid length 11, expected struct AppProfileRow with 12 elements"}},
        {"array without the defaulted values", R"(["app","App",null,"plain",null,false])",
         Refused{"invalid length 6, expected struct AppProfileRow with 12 elements"}},
        {"empty array", "[]", Refused{"invalid length 0, expected struct AppProfileRow with 12 elements"}},
        {"array one long", R"(["app","App",null,"plain",null,false,true,true,"snake",null,3,true,0])",
         Refused{"invalid length 13, expected fewer elements in array"}},
        {"array type error comes before its length", R"([1])",
         Refused{"invalid type: integer `1`, expected a string"}},
        {"array null for a defaulted boolean",
         R"(["app","App",null,"plain",null,false,null,true,"snake",null,3,true])",
         Refused{"invalid type: null, expected a boolean"}},
        {"array type error comes before too many values",
         R"(["app","App",null,"plain",null,false,true,true,"snake",null,"3",true,0])",
         Refused{"invalid type: string \"3\", expected i64"}},
    };
    for (const ReadCase& c : cases) {
        // The text goes through parsing and conversion in one call, so these cases cover both
        // steps together.
        check_read(c, app_profile_from_json(c.input));
    }
}

// Used as input and as expected output, so the first case also shows that a written snippet is
// read back unchanged.
constexpr const char* kSnippetOut =
    R"({"id":7,"trigger":"sig","expansion":"Best,\n\"me\"","is_dynamic":true,"created_at":1700000000})";
// Differs from the one above in id and created_at, which are 0 when the input does not give them.
// That is the form of a snippet that has not been stored yet.
constexpr const char* kSnippetNewOut =
    R"({"id":0,"trigger":"sig","expansion":"Best,\n\"me\"","is_dynamic":true,"created_at":0})";

TEST(DbJsonRead, SnippetRow) {
    // The default of 0 applies to a key that is absent; an explicit null for id is a type error.
    // In an array just the last value, created_at, may be left out: the id comes first, so
    // dropping it would shift the others. Four values are therefore enough, while three lack
    // is_dynamic and are refused. 18446744073709551615 is the largest u64, so it is still reported
    // as an integer out of range and not as a float.
    const ReadCase cases[] = {
        {"all keys in field order", kSnippetOut, kSnippetOut},
        {"keys in another order, unknown keys ignored",
         R"({"created_at":1700000000,"unknown":[null],"is_dynamic":true,"expansion":"Best,\n\"me\"",)"
         R"("trigger":"sig","id":7})",
         kSnippetOut},
        {"id and created_at default to 0", R"({"trigger":"sig","expansion":"Best,\n\"me\"","is_dynamic":true})",
         kSnippetNewOut},
        {"negative id", R"({"id":-3,"trigger":"t","expansion":"e","is_dynamic":false})",
         R"({"id":-3,"trigger":"t","expansion":"e","is_dynamic":false,"created_at":0})"},

        {"missing trigger", R"({"expansion":"e","is_dynamic":false})", Refused{"missing field `trigger`"}},
        {"missing expansion", R"({"trigger":"t","is_dynamic":false})", Refused{"missing field `expansion`"}},
        {"missing is_dynamic", R"({"trigger":"t","expansion":"e"})", Refused{"missing field `is_dynamic`"}},
        {"repeated defaulted key", R"({"id":1,"trigger":"t","id":1,"expansion":"e","is_dynamic":false})",
         Refused{"duplicate field `id`"}},
        {"null is no id", R"({"id":null,"trigger":"t","expansion":"e","is_dynamic":false})",
         Refused{"invalid type: null, expected i64"}},
        {"fractional created_at", R"({"created_at":1.5})", Refused{"invalid type: floating point `1.5`, expected i64"}},
        {"id above i64", R"({"id":18446744073709551615})",
         Refused{"invalid value: integer `18446744073709551615`, expected i64"}},
        {"is_dynamic as a number", R"({"trigger":"t","expansion":"e","is_dynamic":0})",
         Refused{"invalid type: integer `0`, expected a boolean"}},
        {"text instead of a record", R"("sig")", Refused{"invalid type: string \"sig\", expected struct SnippetRow"}},
        {"float instead of a record", "2.5", Refused{"invalid type: floating point `2.5`, expected struct SnippetRow"}},

        {"array with five values", R"([7,"sig","Best,\n\"me\"",true,1700000000])", kSnippetOut},
        {"array without created_at", R"([0,"sig","Best,\n\"me\"",true])", kSnippetNewOut},
        {"array of three", R"([0,"sig","e"])", Refused{"invalid length 3, expected struct SnippetRow with 5 elements"}},
        {"empty array", "[]", Refused{"invalid length 0, expected struct SnippetRow with 5 elements"}},
        {"array of six", R"([0,"sig","e",false,0,0])", Refused{"invalid length 6, expected fewer elements in array"}},
        {"array type error", R"(["0","sig","e",false])", Refused{"invalid type: string \"0\", expected i64"}},
    };
    for (const ReadCase& c : cases) {
        check_read(c, snippet_from_json(c.input));
    }
}

TEST(DbJsonRead, MalformedTextIsRefusedWithTheParserText) {
    // The inputs are an empty text, an object that is not closed, a comma before the closing
    // brace, an array that is not closed, and a second value after the first.
    for (const char* text : {"", "{", R"({"trigger":"t",})", "[1,2", "{} {}"}) {
        // The expected message comes from the parser itself, so this test survives a change in its
        // wording but notices if a reader adds to it or replaces it.
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        // Refusal has to come from the parsing step: "[1,2" would otherwise be reported for its
        // wrong types or length.
        auto snippet = snippet_from_json(std::string_view(text));
        ASSERT_FALSE(snippet.ok()) << text;
        EXPECT_EQ(snippet.message(), parsed.message());
        auto profile = app_profile_from_json(std::string_view(text));
        ASSERT_FALSE(profile.ok()) << text;
        EXPECT_EQ(profile.message(), parsed.message());
    }
}

TEST(DbJsonRead, WrittenRecordsReadBack) {
    AppProfileRow profile;
    profile.bundle_id = "com.example.\xE6\x97\xA5";
    profile.display_name = "Name \"quoted\"\nline";
    // An empty prompt is set, unlike the missing preferred_model below it. Had the reader turned
    // it into an absent value, the second text would show null instead of "".
    profile.prompt_template = "";
    profile.postprocess_mode = "markdown";
    profile.preferred_model = std::nullopt;
    profile.enabled = false;
    profile.auto_apply_replacements = false;
    profile.phonetic_match = true;
    profile.code_case = "camel";
    // Both ends of the 64-bit range are used, since a detour through double would change the
    // larger one.
    profile.last_used_at = std::numeric_limits<std::int64_t>::min();
    profile.use_count = std::numeric_limits<std::int64_t>::max();
    profile.is_persisted = true;
    const std::string profile_text = compact(profile);
    // The profile is parsed first and read from the node, while the snippet below is read straight
    // from its text. Together they cover both ways into the readers.
    auto profile_node = json::parse(profile_text);
    ASSERT_TRUE(profile_node.ok());
    auto profile_back = app_profile_from_json(profile_node.value());
    ASSERT_TRUE(profile_back.ok()) << profile_back.message();
    // Equal texts stand for equal records here, because the text spells out each field of the row.
    EXPECT_EQ(compact(profile_back.value()), profile_text);

    // The negative id and time must survive as given: the reader puts in 0 just for keys that are
    // absent.
    SnippetRow snippet{-2, "insert standup template", "Yesterday: \nToday: \nBlockers: ", true, -100};
    const std::string snippet_text = compact(snippet);
    auto snippet_back = snippet_from_json(snippet_text);
    ASSERT_TRUE(snippet_back.ok()) << snippet_back.message();
    EXPECT_EQ(compact(snippet_back.value()), snippet_text);
}

}  // namespace
}  // namespace quorvel
