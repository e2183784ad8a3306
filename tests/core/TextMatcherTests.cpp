#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ScrivelCore/TextMatcher.hpp"
#include "MatchPrinting.hpp"

namespace scrivel {
namespace {

using TextMatcher::Match;

ScanSettings with(bool han, bool emails, bool phones, std::vector<std::string> terms = {})
{
    ScanSettings settings;
    settings.blurHan = han;
    settings.blurEmails = emails;
    settings.blurPhones = phones;
    settings.customTerms = std::move(terms);
    return settings;
}

ScanSettings phones() { return with(false, false, true); }
ScanSettings emails() { return with(false, true, false); }
ScanSettings han() { return with(true, false, false); }
ScanSettings terms(std::vector<std::string> list) { return with(false, false, false, std::move(list)); }

ScanSettings everything(std::vector<std::string> list = {})
{
    ScanSettings settings = with(true, true, true, std::move(list));
    return settings;
}

// For text where every character is one UTF-16 unit.
Match m(std::size_t lower, std::size_t upper, RedactionKind kind)
{
    return {{lower, upper}, kind, lower, upper - lower};
}

Match m16(std::size_t lower, std::size_t upper, RedactionKind kind, std::size_t location, std::size_t length)
{
    return {{lower, upper}, kind, location, length};
}

struct Case {
    const char* name;
    std::string text;
    ScanSettings settings;
    std::vector<Match> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MatcherCase : public ::testing::TestWithParam<Case> {};

TEST_P(MatcherCase, findsExpectedSpans)
{
    const Case& c = GetParam();
    EXPECT_EQ(TextMatcher::matches(c.text, c.settings), c.expected);
}

constexpr auto phone = RedactionKind::phone;
constexpr auto email = RedactionKind::email;
constexpr auto hanKind = RedactionKind::han;
constexpr auto custom = RedactionKind::custom;

const Case phoneCases[] = {
    {"plusParenthesesSpacesHyphen", "Call +1 (555) 123-4567 today", phones(), {m(5, 22, phone)}},
    {"plusCountryCodeWithAreaCode", "+44 (20) 7946-0958", phones(), {m(0, 18, phone)}},
    {"openingParenthesisIsNotPartOfIt", "(555) 123-4567", phones(), {m(1, 14, phone)}},
    {"dotsBetweenGroups", "tel 555.123.4567 ext", phones(), {m(4, 16, phone)}},
    {"eightDigits", "phone: 12345678", phones(), {m(7, 15, phone)}},
    {"sevenDigitsAreTooShort", "phone: 1234567", phones(), {}},
    {"eightDigitsBetweenLetters", "abc12345678xyz", phones(), {m(3, 11, phone)}},
    {"twelveDigitsMatchedWhole", "123456789012", phones(), {m(0, 12, phone)}},
    {"trailingFullStopNotIncluded", "id 123456789012.", phones(), {m(3, 15, phone)}},
    {"twoNumbersTwoMatches", "12345678 or 87654321", phones(), {m(0, 8, phone), m(12, 20, phone)}},
    {"noBreakSpaceIsWhiteSpace", "555\u00A0123\u00A04567", phones(), {m(0, 12, phone)}},
    {"arabicIndicDigits", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", phones(), {m(0, 8, phone)}},
    {"fullWidthDigits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18", phones(), {m(0, 8, phone)}},
    {"fullWidthParenthesesAndSpace", "tel +1\uFF08415\uFF09\u3000555-0142.", phones(), {m(4, 20, phone)}},
    // The last digit carries a combining mark: the match would split it.
    {"matchSplittingACharacterDropped", "12345678\u0301", phones(), {}},
};
INSTANTIATE_TEST_SUITE_P(phones, MatcherCase, ::testing::ValuesIn(phoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case emailCases[] = {
    {"mixedCaseWhole", "Mail John.Doe@Example.COM now", emails(), {m(5, 25, email)}},
    {"followedByComma", "x user@host.io, y", emails(), {m(2, 14, email)}},
    {"oneLetterTopLevelDomain", "a@b.c", emails(), {}},
    {"plusAndPercentInLocalPart", "to: a+b%c@mail.example.org", emails(), {m(4, 26, email)}},
    {"fullWidthAtSignAndStop", "\u90AE\u7BB1 ops\uFF20harbour\uFF0Eexample\uFF0Ccom", emails(), {m(3, 22, email)}},
    // U+1D400 takes two UTF-16 units but is one character.
    {"afterAstralCharacter", "\U0001D400 a@b.io", emails(), {m16(2, 8, email, 3, 6)}},
};
INSTANTIATE_TEST_SUITE_P(emails, MatcherCase, ::testing::ValuesIn(emailCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case termCases[] = {
    {"trimmedCaseAndAccentInsensitive",
     "my SECRET and s\u00E9cret and Secret",
     terms({"  Secret \n"}),
     {m(3, 9, custom), m(14, 20, custom), m(25, 31, custom)}},
    {"accentedTermFindsPlainAndDecomposed",
     "cafe Caf\u00E9 CAFE\u0301",
     terms({"caf\u00E9"}),
     {m(0, 4, custom), m(5, 9, custom), m16(10, 14, custom, 10, 5)}},
    {"fullCaseFolding", "Stra\u00DFe", terms({"STRASSE"}), {m(0, 6, custom)}},
    {"halfAFoldedCharacterIsNoMatch", "\u00DF", terms({"s"}), {}},
    {"whitespaceOnlyTermIgnored", "a b  c", terms({"   ", "\n\t", "\u3000"}), {}},
    {"duplicateTermsOnce", "key and KEY", terms({"key", " Key"}), {m(0, 3, custom), m(8, 11, custom)}},
    {"nonOverlapping", "aaaaaaaa", terms({"aa"}), {m(0, 2, custom), m(2, 4, custom), m(4, 6, custom), m(6, 8, custom)}},
    {"patternCharactersAreLiteral", "a.b axb (x)", terms({"a.b", "(x)"}), {m(0, 3, custom), m(8, 11, custom)}},
    {"overlappingTermsBothKept", "abc", terms({"abc", "ab"}), {m(0, 3, custom), m(0, 2, custom)}},
    {"termLongerThanText", "ab", terms({"abc"}), {}},
};
INSTANTIATE_TEST_SUITE_P(terms, MatcherCase, ::testing::ValuesIn(termCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Terms of eight characters or more survive misreadings: one edit per eight
// characters once case, accents, spaces and look-alike characters are folded.
const Case nearTermCases[] = {
    {"misreadTokenMatchesWhole",
     "token ghp_8fK2mQ9xLOpR7sT4vWlyZ3aB6cD5eF8gH ok",
     terms({"ghp_8fK2mQ9xL0pR7sT4vW1yZ3aB6cD5eF8gH"}),
     {m(6, 43, custom)}},
    {"caseFoldedCodeNameOnlyOnce", "deploy ORION-DELTA now", terms({"orion-delta"}), {m(7, 18, custom)}},
    {"sevenCharacterTermIsExactOnly", "Po1aris and Polaro", terms({"Polaris"}), {}},
    {"twoEditsExceedANineCharacterBudget", "the seltmarch file", terms({"saltmarsh"}), {}},
    {"oneEditWithinANineCharacterBudget", "the Saltmarch file", terms({"saltmarsh"}), {m(4, 13, custom)}},
    {"lookAlikeDigitsCostNothing", "see sa1tmar5h", terms({"saltmarsh"}), {m(4, 13, custom)}},
    {"zeroTwoAndEightReadAsLetters", "id B0Z2-8LUE", terms({"bozz-blue"}), {m(3, 12, custom)}},
    {"spacesInsideTheLineDropped", "the Bramble fox den", terms({"bramblefox"}), {m(4, 15, custom)}},
    {"spacesInsideTheTermDropped", "the bramblefox den", terms({"bramble fox"}), {m(4, 14, custom)}},
    {"rnReadAsM", "Lantemfly", terms({"lanternfly"}), {m(0, 9, custom)}},
    {"mReadAsRn", "harnmerhead", terms({"hammerhead"}), {m(0, 11, custom)}},
    // "eramblefox" is as close, but its "e" is the neighbouring word's.
    {"missingLetterAtTheStart", "see ramblefox", terms({"bramblefox"}), {m(4, 13, custom)}},
    {"sixteenCharactersAllowTwoEdits", "corxecthorsebbtt", terms({"correcthorsebatt"}), {m(0, 16, custom)}},
    {"sixteenCharactersRejectThree", "corxecthxrsebbtt", terms({"correcthorsebatt"}), {}},
    // Of equally close stretches the longer one wins: the stray letter is hidden too.
    {"insertedLetterInsideTheStretch", "my saltmarsch", terms({"saltmarsh"}), {m(3, 13, custom)}},
    {"accentsAndSpacesFoldedTogether", "CREME BRULEX", terms({"cr\u00E8me br\u00FBl\u00E9e"}), {m(0, 12, custom)}},
    // "ß" folds to two units; the stretch still ends on whole characters.
    {"foldedIntoTwoUnitsStaysWhole", "Stra\u00DFenbahm", terms({"strassenbahn"}), {m(0, 11, custom)}},
    {"exactAndNearEachOnce", "Bramblefox and Bramb1efox", terms({"bramblefox"}), {m(0, 10, custom), m(15, 25, custom)}},
    {"termListedTwiceNearMatchOnce",
     "Bramb1efox",
     terms({"bramblefox", " Bramblefox"}),
     {m(0, 10, custom)}},
    {"afterAstralCharacter", "\U0001F44D Bramb1efox", terms({"bramblefox"}), {m16(2, 12, custom, 3, 10)}},
    {"unrelatedWordsStayClear", "the marsh salt shaker", terms({"saltmarsh"}), {}},
};
INSTANTIATE_TEST_SUITE_P(nearTerms, MatcherCase, ::testing::ValuesIn(nearTermCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case hanCases[] = {
    {"splitByFullWidthComma", "\u4E2D\u6587\uFF0C\u6D4B\u8BD5", han(), {m(0, 2, hanKind), m(3, 5, hanKind)}},
    {"splitBySpace", "\u4E2D\u6587 \u6D4B\u8BD5", han(), {m(0, 2, hanKind), m(3, 5, hanKind)}},
    {"combiningMarkStaysWithHan", "a\u6F22\u0301b", han(), {m16(1, 2, hanKind, 1, 2)}},
    {"runAtEndOfText", "id: \u5F20\u4E09", han(), {m(4, 6, hanKind)}},
    {"kanaIsNotHan", "\u6771\u4EAC\u30BF\u30EF\u30FC", han(), {m(0, 2, hanKind)}},
    {"iterationMarkIsHan", "\u4EBA\u3005", han(), {m(0, 2, hanKind)}},
    {"astralIdeographs", "\U00020000\U00020001 x", han(), {m16(0, 2, hanKind, 0, 4)}},
    {"hanAndCustomSameSpanHanFirst",
     "\u8054\u7CFB\u5F20\u4E09",
     with(true, false, false, {"\u8054\u7CFB\u5F20\u4E09"}),
     {m(0, 4, hanKind), m(0, 4, custom)}},
    {"invalidBytesBecomeOneCharacter", "\xFF\u4E2D\u6587", han(), {m(1, 3, hanKind)}},
};
INSTANTIATE_TEST_SUITE_P(han, MatcherCase, ::testing::ValuesIn(hanCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case combinedCases[] = {
    {"sortedByStart", "key \u4E2D\u6587", with(true, false, false, {"key"}), {m(0, 3, custom), m(4, 6, hanKind)}},
    {"sameStartKeepsRuleOrder",
     "12345678@example.com",
     everything(),
     {m(0, 20, email), m(0, 8, phone)}},
    {"everyKindInOneLine",
     "\u4E2D\u6587 a@b.io 12345678 Key",
     everything({"key"}),
     {m(0, 2, hanKind), m(3, 9, email), m(10, 18, phone), m(19, 22, custom)}},
    // A family emoji is one character of eight UTF-16 units.
    {"emojiSequenceCountsOnce",
     "\U0001F468\u200D\U0001F469\u200D\U0001F467 call 12345678",
     phones(),
     {m16(7, 15, phone, 14, 8)}},
    {"flagAndSkinTone",
     "\U0001F1EF\U0001F1F5\U0001F44D\U0001F3FD a@b.io",
     emails(),
     {m16(3, 9, email, 9, 6)}},
    {"nothingEnabled", "a@b.io 12345678 \u4E2D", ScanSettings{}, {}},
    {"emptyText", "", everything({"a"}), {}},
};
INSTANTIATE_TEST_SUITE_P(combined, MatcherCase, ::testing::ValuesIn(combinedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextMatcherAllText, wholeLineOnceWhateverElseIsSet)
{
    ScanSettings settings = everything({"hello"});
    settings.allText = true;
    EXPECT_EQ(TextMatcher::matches("hello \u4E16\u754C 12345678", settings),
              std::vector<Match>{m(0, 17, RedactionKind::all)});

    ScanSettings bare;
    bare.allText = true;
    // A thumbs-up with a skin tone is one character of four UTF-16 units.
    EXPECT_EQ(TextMatcher::matches("\U0001F44D\U0001F3FD ok", bare),
              std::vector<Match>{m16(0, 4, RedactionKind::all, 0, 7)});
    EXPECT_TRUE(TextMatcher::matches("", bare).empty());
}

TEST(TextMatcherContainsHan, judgesOneCharacter)
{
    const std::pair<const char*, bool> cases[] = {
        {"\u4E2D", true},          {"\u3400", true},  {"\U00020000", true}, {"\u6F22\u0301", true},
        {"\u3005", true},          {"a", false},      {"\uFF0C", false},     {"\u30AB", false},
        {"\uAC00", false},         {"", false},       {"1", false},
    };
    for (const auto& [character, expected] : cases)
        EXPECT_EQ(TextMatcher::containsHan(character), expected) << character;
}

TEST(TextMatcherThreads, concurrentCallsAgree)
{
    const std::string line = "\u4E2D\u6587 John@Example.com +1 (555) 123-4567 Secret";
    const ScanSettings settings = everything({"secret"});
    const auto expected = TextMatcher::matches(line, settings);
    ASSERT_EQ(expected.size(), 4u);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                failures[t] += TextMatcher::matches(line, settings) != expected;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace
} // namespace scrivel
