#include "learning/metaphone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(Metaphone, ClassicCodes) {
    struct Case {
        std::string word;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"jon", "JN"},        {"jahn", "JN"},       {"John", "JN"},      {"knight", "NT"},
        {"Thompson", "0MPS"}, {"phone", "FN"},      {"wright", "RT"},    {"Xavier", "SFR"},
        {"school", "SKL"},    {"science", "SNS"},   {"judge", "JJ"},     {"dumb", "TM"},
        {"laugh", "L"},       {"Schmidt", "SKMT"},  {"gnome", "NM"},     {"Smith", "SM0"},
        {"Smyth", "SM0"},     {"Stephen", "STFN"},  {"Steven", "STFN"},  {"which", "WX"},
        {"42", ""},           {"the", "0"},         {"", ""},
        // More of the rules: initial AE, PN; CIA, TIO, SH, TCH; X inside a word; W before a vowel.
        {"Aeon", "EN"},       {"pneumonia", "NMN"}, {"facial", "FXL"},   {"nation", "NXN"},
        {"shoe", "X"},        {"watch", "WX"},      {"box", "BKS"},      {"Wendy", "WNT"},
        {"character", "KRKT"}, {"church", "KRX"},   {"ghost", "KST"},    {"cough", "K"},
        {"accident", "AKST"}, {"Lloyd", "LT"},      {"kick", "KK"},      {"zoo", "S"},
        {"queen", "KN"},      {"hello", "HL"},      {"ahead", "AHT"},    {"edge", "EJ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metaphone(c.word), c.code) << c.word;
    }
}

TEST(Metaphone, CodesAreAtMostFourCharacters) {
    EXPECT_EQ(metaphone("Christopherson"), "XRST");
    EXPECT_EQ(metaphone("Christopherson", 6), "XRSTFR");
    // X codes as two letters; the limit still holds.
    EXPECT_EQ(metaphone("Maxxon"), "MKSN");
    EXPECT_EQ(metaphone("Bellamax"), "BLMK");
}

TEST(Metaphone, CharactersOutsideAToZ) {
    // They emit nothing but keep their place: the H in "t-h" is not part of a TH.
    EXPECT_EQ(metaphone("t-h"), "T");
    EXPECT_EQ(metaphone("th"), "0");
    // A non-letter between two equal letters keeps them apart.
    EXPECT_EQ(metaphone("l-l"), "LL");
    // Upper-casing is Unicode's: ß becomes SS, é stays a non-A–Z letter.
    EXPECT_EQ(metaphone("straße"), "STRS");
    EXPECT_EQ(metaphone("café"), "KF");
    EXPECT_EQ(metaphone("İsmail"), "SML");
    EXPECT_EQ(metaphone("नमस्ते"), "");
    EXPECT_EQ(metaphone("\u00A0jon"), "JN");
}

}  // namespace
}  // namespace quorvel
