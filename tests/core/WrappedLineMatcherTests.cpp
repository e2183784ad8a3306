#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScrivelCore/UnicodeText.hpp"
#include "ScrivelCore/WrappedLineMatcher.hpp"
#include "MatchPrinting.hpp"

namespace scrivel {
namespace {

using TextMatcher::Match;
using Lines = std::vector<std::vector<Match>>;

constexpr double kLandscape = 16.0 / 9.0;
constexpr double kPortrait = 9.0 / 16.0;
// Lines of a made-up paragraph: 0.03 of the frame's height tall, 0.04 apart,
// each character 0.01 of its width (about 0.6 line heights on a 16:9 frame).
constexpr double kLineHeight = 0.03;
constexpr double kLinePitch = 0.04;
constexpr double kCharacterWidth = 0.01;

// For text where every character is one UTF-16 unit.
Match m(std::size_t lower, std::size_t upper, RedactionKind kind)
{
    return {{lower, upper}, kind, lower, upper - lower};
}

struct Line {
    std::string text;
    NormalizedRect rect;
};

double widthOf(const std::string& text)
{
    return static_cast<double>(unicode::graphemeClusters(text).size()) * kCharacterWidth;
}

// Lines one below the other, starting at `x`, as wide as their text.
std::vector<Line> paragraph(std::vector<std::string> texts, double x = 0.1)
{
    std::vector<Line> lines;
    double y = 0.2;
    for (auto& text : texts) {
        const double width = widthOf(text);
        lines.push_back({std::move(text), {x, y, width, kLineHeight}});
        y += kLinePitch;
    }
    return lines;
}

ScanSettings with(bool emails, bool phones, std::vector<std::string> terms = {})
{
    ScanSettings settings;
    settings.blurHan = true;
    settings.blurEmails = emails;
    settings.blurPhones = phones;
    settings.customTerms = std::move(terms);
    return settings;
}

ScanSettings phones() { return with(false, true); }
ScanSettings emails() { return with(true, false); }
ScanSettings terms(std::vector<std::string> list) { return with(false, false, std::move(list)); }
ScanSettings everything(std::vector<std::string> list = {}) { return with(true, true, std::move(list)); }

Lines found(const std::vector<Line>& lines, double aspect, const ScanSettings& settings)
{
    std::vector<WrappedLineMatcher::BlockLine> block;
    for (const Line& line : lines)
        block.push_back({line.text, line.rect});
    return WrappedLineMatcher::matches(block, aspect, settings);
}

struct Case {
    const char* name;
    std::vector<Line> lines;
    double aspect;
    ScanSettings settings;
    Lines expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WrappedCase : public ::testing::TestWithParam<Case> {};

TEST_P(WrappedCase, addsThePartsOfMatchesAcrossTheBreak)
{
    const Case& c = GetParam();
    EXPECT_EQ(found(c.lines, c.aspect, c.settings), c.expected);
}

constexpr auto phone = RedactionKind::phone;
constexpr auto email = RedactionKind::email;
constexpr auto custom = RedactionKind::custom;

std::vector<Line> reversed(std::vector<Line> lines)
{
    return {lines.rbegin(), lines.rend()};
}

const Case wrappedCases[] = {
    {"phoneBrokenAtASpace",
     paragraph({"Call the shared sender number +44 20", "7946 from the desk."}),
     kLandscape,
     phones(),
     {{m(30, 36, phone)}, {m(0, 4, phone)}}},
    // "7946 0321" is a phone number on its own: only the upper part is new.
    {"lowerPartAlreadyMatchedIsNotRepeated",
     paragraph({"Call the shared sender number +44 20", "7946 0321 from the desk."}),
     kLandscape,
     phones(),
     {{m(30, 36, phone)}, {}}},
    {"phoneBrokenAfterAHyphen", paragraph({"Call 415-555-", "0199 now"}), kLandscape, phones(),
     {{m(5, 13, phone)}, {m(0, 4, phone)}}},
    {"localPartBrokenAfterAHyphen",
     paragraph({"For paging, go to ops-", "alerts@example.com and wait."}),
     kLandscape,
     emails(),
     {{m(18, 22, email)}, {}}},
    {"addressBrokenAfterTheAt",
     paragraph({"Write to ava.thompson@", "northlight.example.com today"}),
     kLandscape,
     emails(),
     {{m(9, 22, email)}, {m(0, 22, email)}}},
    {"addressBrokenAfterADot",
     paragraph({"Send it to ava.thompson@northlight-aerial.", "example.com please"}),
     kLandscape,
     emails(),
     {{m(11, 42, email)}, {m(0, 11, email)}}},
    // Addresses hold no spaces; only phone numbers and terms are tried joined both ways.
    {"addressNotJoinedWhereASpaceBelongs",
     paragraph({"mail me at ava", "thompson@example.com now"}),
     kLandscape,
     everything(),
     {{}, {}}},
    {"termBrokenInsideAWord", paragraph({"Team Pola", "ris owns it"}), kLandscape, terms({"Polaris"}),
     {{m(5, 9, custom)}, {m(0, 3, custom)}}},
    {"tokenOverThreeNarrowLines",
     paragraph({"key: lfy_up_8Rw3Nt6", "Qz1Kc9Pm4Xa7Vd2", "Lh5Eb0Gu, keep it"}),
     kLandscape,
     terms({"lfy_up_8Rw3Nt6Qz1Kc9Pm4Xa7Vd2Lh5Eb0Gu"}),
     {{m(5, 19, custom)}, {m(0, 15, custom)}, {m(0, 8, custom)}}},
    {"misreadTokenOverTwoLines",
     paragraph({"token ghp_8fK2mQ9xLOpR7", "sT4vWlyZ3aB6cD5eF8gH ok"}),
     kLandscape,
     terms({"ghp_8fK2mQ9xL0pR7sT4vW1yZ3aB6cD5eF8gH"}),
     {{m(6, 23, custom)}, {m(0, 20, custom)}}},
    // The wrapped line aligns with the item's text, not with its number.
    {"hangingIndentAfterAListNumber",
     {{"5. Customs feed: fallback hannah.vogel@rheinport-", {0.1, 0.2, 0.49, kLineHeight}},
      {"logistik.example. Thanks", {0.13, 0.24, 0.24, kLineHeight}}},
     kLandscape,
     emails(),
     {{m(26, 49, email)}, {m(0, 16, email)}}},
    {"readingOrderDoesNotMatter",
     reversed(paragraph({"Call the shared sender number +44 20", "7946 from the desk."})),
     kLandscape,
     phones(),
     {{m(0, 4, phone)}, {m(30, 36, phone)}}},
    // A narrow chat bubble on a portrait frame, as recognised: the recogniser
    // dropped the number's spaces and the upper line starts a little right.
    {"portraitChatBubble",
     {{"\u8A71\u6211\u592A\u592AMandy\uFF0C\u96FB\u8A71+8529482", {0.161, 0.847, 0.644, 0.021}},
      {"7716\uFF0C\u96FB\u90F5", {0.150, 0.874, 0.196, 0.021}}},
     kPortrait,
     everything(),
     {{m(12, 20, phone)}, {m(0, 4, phone)}}},
};
INSTANTIATE_TEST_SUITE_P(wrapped, WrappedCase, ::testing::ValuesIn(wrappedCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Line> sideBySide()
{
    return {{"Ext 4415", {0.1, 0.2, 0.08, kLineHeight}}, {"5550 199", {0.5, 0.2, 0.08, kLineHeight}}};
}

// Lines that merely sit near each other must not be read as one.
const Case apartCases[] = {
    {"tableColumnOfNumbers", paragraph({"2019", "2020", "12.50", "13.75"}), kLandscape, everything(),
     {{}, {}, {}, {}}},
    // Identifiers cut off by a scrolled column; their hyphens are no break.
    {"columnOfClippedIdentifiers", paragraph({"-1021", "-1022", "-1023"}), kLandscape, everything(), {{}, {}, {}}},
    {"cellsSideBySide", sideBySide(), kLandscape, everything(), {{}, {}}},
    {"cellOfTheNextColumnOneRowUp",
     {{"Desk 2201", {0.5, 0.2, 0.09, kLineHeight}}, {"4410 Ana", {0.1, 0.24, 0.08, kLineHeight}}},
     kLandscape,
     everything(),
     {{}, {}}},
    // The upper line stops well before the block's edge: "5678" would have fitted after it.
    {"upperLineEndsShortOfTheBlockEdge",
     paragraph({"Order 1234", "5678 items were shipped to the depot today"}),
     kLandscape,
     everything(),
     {{}, {}}},
    {"lowerLineIndented",
     {{"call 415 555", {0.1, 0.2, 0.12, kLineHeight}}, {"0199 today", {0.14, 0.24, 0.1, kLineHeight}}},
     kLandscape,
     phones(),
     {{}, {}}},
    {"lowerLineTooFarBelow",
     {{"call 415 555", {0.1, 0.2, 0.12, kLineHeight}}, {"0199 today", {0.1, 0.26, 0.1, kLineHeight}}},
     kLandscape,
     phones(),
     {{}, {}}},
    {"lowerLineInALargerFont",
     {{"call 415 555", {0.1, 0.2, 0.12, kLineHeight}}, {"0199 today", {0.1, 0.24, 0.15, 0.05}}},
     kLandscape,
     phones(),
     {{}, {}}},
    // Each line's Han runs are hidden already; joining them adds nothing.
    // Recognisers drop the space after a list number; the address ended the sentence.
    {"addressEndingASentenceBeforeAListItem",
     paragraph({"2. Programme lead Tang Jiaxin, jiaxin.tang@example.com.", "3.EMEA out of hours: Fiona MacLeod"}),
     kLandscape,
     everything(),
     {{}, {}}},
    {"numberEndingASentenceBeforeAListItem",
     paragraph({"4. Americas out of hours: Renee Alvarez, +1 (773) 555-0194.", "5.Data questions go to Katrin"}),
     kLandscape,
     everything(),
     {{}, {}}},
    {"quantityWithItsUnit", paragraph({"28 passed (28)", "1.92s"}), kLandscape, everything(), {{}, {}}},
    {"timeBelowANumber", paragraph({"+852 2735 4018", "16:42 in Hong Kong"}), kLandscape, everything(), {{}, {}}},
    // The line's own near match of the term already hides "Copperval"; the
    // next line's first letter is no missing "e".
    {"termNotStretchedIntoTheNextLine",
     paragraph({"Owns the Copperval", "Night support throu"}),
     kLandscape,
     terms({"Coppervale"}),
     {{}, {}}},
    {"hanRunsAreNotJoined", paragraph({"\u8054\u7CFB", "\u5F20\u4E09"}), kLandscape, everything(), {{}, {}}},
};
INSTANTIATE_TEST_SUITE_P(apart, WrappedCase, ::testing::ValuesIn(apartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WrappedLineMatcherModes, allTextAndNothingAskedForJoinNothing)
{
    const auto lines = paragraph({"Write to ava.thompson@", "northlight.example.com today"});
    ScanSettings all = everything();
    all.allText = true;
    EXPECT_EQ(found(lines, kLandscape, all), (Lines{{}, {}}));
    EXPECT_EQ(found(lines, kLandscape, ScanSettings{}), (Lines{{}, {}}));
    EXPECT_TRUE(found({}, kLandscape, everything()).empty());
}

struct Placement {
    const char* name;
    NormalizedRect upper;
    NormalizedRect lower;
    double aspect;
    bool continues;
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class PlacementCase : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementCase, judgesTheNextLineOfABlock)
{
    const Placement& p = GetParam();
    EXPECT_EQ(WrappedLineMatcher::continues(p.upper, p.lower, p.aspect), p.continues);
}

// One line height on a 16:9 frame, as a horizontal distance.
constexpr double kHeightAcross = kLineHeight / kLandscape;
constexpr NormalizedRect kUpper{0.1, 0.2, 0.5, kLineHeight};

NormalizedRect below(double x, double top, double width = 0.3, double height = kLineHeight)
{
    return {x, top, width, height};
}

const Placement placements[] = {
    {"nextLineAligned", kUpper, below(0.1, 0.24), kLandscape, true},
    {"boxesOverlapALittle", kUpper, below(0.1, 0.225), kLandscape, true},
    // Boxes taller than the text of tightly set lines overlap by a third.
    {"tightlySetLines", kUpper, below(0.1, 0.2 + 0.69 * kLineHeight), kLandscape, true},
    {"sameRowReadTwice", kUpper, below(0.1, 0.2 + 0.3 * kLineHeight), kLandscape, false},
    {"leadingOfALineHeight", kUpper, below(0.1, 0.26), kLandscape, false},
    {"lineAboveIsNoContinuation", below(0.1, 0.24), kUpper, kLandscape, false},
    {"sameRow", kUpper, below(0.65, 0.2), kLandscape, false},
    {"muchTaller", kUpper, below(0.1, 0.24, 0.3, 0.05), kLandscape, false},
    {"slightlyRightOfTheEdge", kUpper, below(0.1 + 0.4 * kHeightAcross, 0.24), kLandscape, true},
    {"indentedALineHeight", kUpper, below(0.1 + kHeightAcross, 0.24), kLandscape, false},
    {"upperStartsAfterABullet", {0.1 + 2 * kHeightAcross, 0.2, 0.5, kLineHeight}, below(0.1, 0.24), kLandscape,
     true},
    {"badgeLeftOfTheUpperLine", {0.1 + 5 * kHeightAcross, 0.2, 0.5, kLineHeight}, below(0.1, 0.24, 0.02),
     kLandscape, false},
    {"upperInTheNextColumn", {0.55, 0.2, 0.4, kLineHeight}, below(0.1, 0.24, 0.4), kLandscape, false},
    {"upperFarRightButTheLowerReachesUnderIt", {0.4, 0.2, 0.4, kLineHeight}, below(0.1, 0.24, 0.5), kLandscape,
     true},
    // The same normalised offset is 0.28 line heights on a portrait frame,
    // 0.89 on a landscape one.
    {"portraitOffsetSmall", {0.15, 0.2, 0.6, 0.02}, {0.16, 0.225, 0.3, 0.02}, kPortrait, true},
    {"landscapeOffsetLarge", {0.15, 0.2, 0.6, 0.02}, {0.16, 0.225, 0.3, 0.02}, kLandscape, false},
    {"emptyBox", kUpper, below(0.1, 0.24, 0.3, 0.0), kLandscape, false},
};
INSTANTIATE_TEST_SUITE_P(placements, PlacementCase, ::testing::ValuesIn(placements),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace scrivel
