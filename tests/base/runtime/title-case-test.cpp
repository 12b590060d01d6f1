#include <gtest/gtest.h>

#include "velk-computer.h"

namespace {

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct TitleCase {
    const char *name;
    const char *input;
    const char *expected;
};

// Lets gtest show a row by its name instead of by the bytes of the struct.
void PrintTo(const TitleCase &value, std::ostream *out)
{
    *out << value.name;
}

class TitleCaseTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleCaseTest, TurkishAwareTitleCase)
{
    const QString result = velk::text::toTitleCaseSmart(QString::fromUtf8(GetParam().input));
    EXPECT_EQ(result, QString::fromUtf8(GetParam().expected)) << GetParam().input << " -> " << result.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Names, TitleCaseTest,
    ::testing::Values(
        TitleCase{"spacedSurname", "  AHMET   IŞIK  ", "Ahmet Işık"},
        TitleCase{"dottedCapitalI", "İSMAİL", "İsmail"},
        TitleCase{"dottedSmallI", "ismail ılgaz", "İsmail Ilgaz"},
        TitleCase{"turkishLetters", "ÇAĞLA ÖZTÜRK", "Çağla Öztürk"},
        TitleCase{"leadingBracket", "(ali) 2. cadde", "(Ali) 2. Cadde"},
        TitleCase{"quotes", "'ayşe' \"fatma\"", "'Ayşe' \"Fatma\""},
        TitleCase{"tabsAndLineBreaks", "JOHN\tMcDONALD\nJR", "John Mcdonald Jr"},
        TitleCase{"noLetters", "123 45-6", "123 45-6"},
        TitleCase{"latinAccent", "ÉLODIE", "Élodıe"}, // Turkish casing for every name
        TitleCase{"outsideSixteenBits", "1\xF0\x90\x90\xA8x", "1\xF0\x90\x90\x80x"}, // a letter outside the 16-bit range
        TitleCase{"empty", "", ""},
        TitleCase{"blanksOnly", " \t\n ", ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
