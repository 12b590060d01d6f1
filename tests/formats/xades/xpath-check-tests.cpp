// Which XPath expressions a page may give: the forms whose cost grows with the document are
// accepted (and pugixml compiles every one of them), every other form is refused with a
// reason, before anything is evaluated.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <pugixml.hpp>

#include "velk-xpath-check.h"
#include "xpath-refused-shapes.h"

namespace xades = velk::kxsigner::xades;
using tolvane::test::nestedCountXPath;
using tolvane::test::repeatedText;

namespace {

// One row of either table: an expression and what the check must say about it. The struct is an
// aggregate, so the rows below fill it by position and a new field has to go last or every row
// changes. The name also becomes the last part of the test's name, which limits what it may hold.
struct Case {
    const char *name;
    // A std::string and not a pointer, because one refused row carries a NUL byte inside the
    // expression. That row passes its length explicitly; built from a plain literal, the text
    // would end at the NUL and the bytes after it would never reach the check.
    std::string expression;
    // Accepted: empty. Refused: a word the reason holds.
    const char *reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it the parameter would be printed as a dump of the object's bytes. Printing only
// the name also keeps kilobyte-long and invalid UTF-8 expressions out of the test output.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// Several rows sit exactly on a limit, with a partner in REFUSED one past it. OneKibibyte has 7
// bytes before the filler and 2 after, so MAX_XPATH_BYTES - 9 filler bytes give exactly the
// maximum. Steps counted from the first wide one may number three: "//a/b/@d" passes, "//a/b/c/@d"
// does not. A position directly after the "//" step counts as one more, so "//a[last()]/b" already
// makes three, while the plain condition in "//self::node()[@Id]/child::node()/." adds nothing.
// When a limit moves, both rows of its pair move.
const Case ACCEPTED[] = {
    {"Root", "/", ""},
    {"DocumentElement", "/*", ""},
    {"AbsolutePath", "/Belge/r/a", ""},
    {"Utf8Names", "/Belge/\xC4\xB0mzalar", ""},
    {"Utf8NameAnywhere", "//\xC4\xB0mzalar", ""},
    {"RelativePath", "Belge/r", ""},
    {"Position", "/Belge/r/a[2]", ""},
    {"Last", "(//a)[last()]", ""},
    {"FirstOfAll", "(//a)[1]", ""},
    {"FilterPositionCompare", "(//a)[position() = last()]", ""},
    {"AttributeCompare", "//a[@Id='x']", ""},
    {"AttributeCompareDoubleQuotes", "//a[@Id=\"x\"]", ""},
    {"QuoteOfTheOtherKindInsideLiteral", "//a[@Id=\"it's\"]", ""},
    {"LocalName", "//*[local-name()='ExtensionContent']", ""},
    {"Name", "//*[name()='ext:ExtensionContent']", ""},
    {"PrefixedPath", "/Invoice/ext:UBLExtensions/ext:UBLExtension[1]/ext:ExtensionContent", ""},
    {"RelativePrefixedPath", "ext:UBLExtensions/ext:UBLExtension[1]/ext:ExtensionContent", ""},
    {"PrefixWildcard", "/r/ext:*", ""},
    {"Wildcards", "/*/*[1]/node()", ""},
    {"TextStep", "/r/text()", ""},
    {"AttributeStep", "/r/@a", ""},
    {"AttributeWildcardStep", "/r/@*", ""},
    {"LongAxes", "/child::r/self::r/child::a/parent::r", ""},
    {"AttributeAxis", "/child::r/attribute::Id", ""},
    {"AbbreviatedSteps", "/r/a/../a/.", ""},
    {"PositionOfAParentStep", "//a/parent::*[1]", ""},
    {"ConditionAfterTheParentStep", "//a/../self::r[@Id='x']", ""},
    {"OneDescendantStepInTheMiddle", "/r//a", ""},
    {"ThreeStepsFromTheDescendantStep", "//a/b/@d", ""},
    // A position on the step after "//" keeps the descendants as a set of their own: a wide step.
    {"PositionAfterTheDescendantStepThenOneStep", "//*[1]/node()", ""},
    {"LastAfterTheDescendantStepThenOneStep", "//a[last()]/b", ""},
    {"ConditionAfterTheDescendantStepThenTwoSteps", "//self::node()[@Id]/child::node()/.", ""},
    {"ThreeStepsFromTheDescendantStepPositionLater", "//a/b[1]/.", ""},
    {"ThreeStepsFromAnAttributeStepOfAnyName", "/r/a/@*/./.", ""},
    {"ParentOfANamedAttribute", "//a/@Id/..", ""},
    {"OneAttributeStepOfAnyNameAndNamedOnes", "/r/a/@Id/../@*", ""},
    {"ManyChildStepsBeforeTheDescendantStep", "/r/a/b/c/d/e/f/g//h", ""},
    {"TextCompare", "//a[text()='x']", ""},
    {"ChildTextCompare", "//a[b/text()='x']", ""},
    {"ChildTextCompareLongForm", "//a[child::b/child::text()='x']", ""},
    {"ChildTextComparePrefixed", "//a[cbc:ID/text()='x']", ""},
    {"AndOrNot", "//a[@x='1' and (@y='2' or not(@z='3'))]", ""},
    {"ContainsAndStartsWith", "//a[contains(@x,'1') or starts-with(local-name(),'Ext')]", ""},
    {"ContainsText", "//a[contains(b/text(), 'x')]", ""},
    {"PositionCompares", "/r/a[position() > 1][position() <= last()]", ""},
    {"PositionOnTheRight", "/r/a[2 = position()]", ""},
    {"LiteralOnTheLeft", "//a['x' != @Id]", ""},
    {"SpacesBetweenTokens", " / r / a [ @ Id = 'x' ] / child :: b [ 1 ] ", ""},
    {"TabsAndLineFeeds", "\t/r\n/a\r", ""},
    {"SpaceBeforeParentheses", "//a[local-name ( ) = 'a' and text ( ) = 'b']", ""},
    {"NamesLikeOperators", "/and/or/div/mod[@and='x']", ""},
    {"NamesLikeFunctions", "/count/concat/text", ""},
    {"NamesWithDotsDashesDigits", "/a.b/c-d/e1", ""},
    {"Numbers", "/r/a[1.]/b[.5]/c[10.25]", ""},
    {"TwelveSteps", repeatedText("/a", 12), ""},
    {"TwelveTerms", "/r[" + repeatedText("@a='x' and ", 11) + "@a='x']", ""},
    {"OneKibibyte", "/r[@a='" + std::string(xades::MAX_XPATH_BYTES - 9, 'x') + "']", ""},
    {"AttributeExists", "//a[@Id]", ""},
    {"AttributeAbsent", "//a[not(@Id)]", ""},
    {"AttributeExistsLongFormBesideAComparison", "//a[attribute::Id and @no='1']", ""},
    {"RelationalWithANumber", "//a[@no > 5]", ""},
    {"NumberOnTheLeft", "//a[5 <= text()]", ""},
    {"NumberOf20Characters", "//a[name() < 1234567890.123456789]", ""},
    {"EqualToANumber", "//a[b/text() != 5]", ""},
    {"StartsWithALongLiteral", "//a[starts-with(text(),'" + std::string(900, 'x') + "')]", ""},
    {"ContainsALiteralOf64Bytes", "//a[contains(text(),'" + std::string(64, 'x') + "')]", ""},
    {"FourChildTexts", "//a[b/text()='x' or c/text()='y' or d/text()='z' or contains(e/text(),'w')]", ""},
    {"ParentStepOfSeveralOutsideParentheses", "//ds:Object/..", ""},
    {"ParenthesisedParentOfOneNode", "(/r/a[1]/..)[1]", ""},
    {"ParenthesisedParentOfTheLast", "(/r/a[last()]/./parent::r)[1]", ""},
    {"ParenthesisedParentOfANamedAttribute", "(/r/a[2]/@Id/..)[1]", ""},
    {"ParenthesisedParentAfterALaterPosition", "(Belge/a[@Id='x'][last()]/..)[1]", ""},
    {"ParenthesisedParentOfTheDocumentElement", "(/*/..)[1]", ""},
};

// The reason word pins which rule fires, so the order of the checks matters here. ParentTimes500
// is 2,500 bytes and UnionOfManyTerms 4 + 999 * 7 = 6,997, and both must be refused for their
// length, not for their steps or the union. ParentTimes7 is only 35 bytes but has 14 steps, so it
// reaches the step limit. TwelveChildTexts stays within the twelve terms allowed and must fail on
// its child texts instead. A row's reason must never be empty: searching for an empty text
// succeeds at once and would check nothing.
const Case REFUSED[] = {
    {"Empty", "", "empty"},
    {"Blank", "  ", "empty"},
    {"SecondDescendant", "//a//b", "second '//'"},
    {"SecondDescendantInFilter", "(//a)[1]//b", "token after"},
    {"NestedCount7", nestedCountXPath(6), "count()"},
    {"NestedCount6", nestedCountXPath(5), "count()"},
    {"NestedPredicate", "/r/a[b[c='x']/text()='y']", "predicate inside a predicate"},
    {"NestedPredicateOnAttribute", "/r/a[@b[1]='x']", "predicate inside a predicate"},
    {"PathInPredicate", "/r/a[.//b/text()='x']", "location path inside a predicate"},
    {"AbsolutePathInPredicate", "/r/a[/r/text()='x']", "location path inside a predicate"},
    {"DeepChildInPredicate", "/r/a[b/c/text()='x']", "location path inside a predicate"},
    {"ExistenceOfChild", "/r/a[b]", "location path inside a predicate"},
    {"Following", "//*/following::*", "axis following"},
    {"FollowingSibling", "/r/a/following-sibling::a", "axis following-sibling"},
    {"Preceding", "/r/a/preceding::a", "axis preceding"},
    {"PrecedingSibling", "/r/a/preceding-sibling::a", "axis preceding-sibling"},
    {"Ancestor", "/r/a/ancestor::*", "axis ancestor"},
    {"AncestorOrSelf", "/r/a/ancestor-or-self::*", "axis ancestor-or-self"},
    {"Descendant", "/r/descendant::a", "axis descendant"},
    {"DescendantOrSelf", "/r/descendant-or-self::a", "axis descendant-or-self"},
    {"NamespaceAxis", "/r/namespace::*", "axis namespace"},
    {"AxisInPredicate", "/r/a[following::b/text()='x']", "axis following"},
    {"UnknownAxis", "/r/sideways::a", "unknown axis"},
    {"NamespaceUri", "//*[namespace-uri()='urn:x']", "namespace-uri()"},
    {"Union", "/r/a | /r/b", "union"},
    {"UnionOfManyTerms", "/r/a" + repeatedText(" | /r/a", 999), "bytes"},
    {"UnionInPredicate", "/r/a[@b | @c = 'x']", "union"},
    {"ChildElementCompare", "//a[a='x']", "string value"},
    {"ConditionOnAParentStep", "//parent::node()[x/text()='xxx']", "predicate other than a position"},
    {"AttributeConditionOnAParentStep", "//a/parent::*[@Id='x']", "predicate other than a position"},
    {"ContextCompare", "//a[.='x']", "location path inside a predicate"},
    {"ContainsOfContext", "//a[contains(.,'x')]", "location path inside a predicate"},
    {"TwoNodeSets", "//a[@x=@y]", "comparison other than"},
    {"TwoTextNodeSets", "//a[text()=b/text()]", "comparison other than"},
    {"Concat", "concat(string(/),string(/))", "concat()"},
    {"ConcatInPredicate", "/r[@a=concat('x','y')]", "concat()"},
    {"String", "/r[string(@a)='x']", "string()"},
    {"Translate", "/r[translate(@a,'a','b')='x']", "translate()"},
    {"Substring", "/r[substring(@a,1)='x']", "substring()"},
    {"SubstringBefore", "/r[substring-before(@a,'x')='y']", "substring-before()"},
    {"SubstringAfter", "/r[substring-after(@a,'x')='y']", "substring-after()"},
    {"NormalizeSpace", "/r[normalize-space(text())='x']", "normalize-space()"},
    {"Sum", "/r[sum(//a) > 1]", "sum()"},
    {"Count", "/r[count(a) = 1]", "count()"},
    {"CountAtTop", "count(//a)", "count()"},
    {"UnknownFunction", "/r[frobnicate()='x']", "unknown function"},
    {"ParentTimes500", repeatedText("/*/..", 500), "bytes"},
    {"ParentTimes7", repeatedText("/*/..", 7), "steps"},
    {"ThirteenSteps", repeatedText("/a", 13), "steps"},
    // Each of these steps may hold a set of the whole document, and every set is kept.
    {"FourStepsFromTheDescendantStep", "//a/b/c/@d", "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"FourStepsFromAnAttributeStepOfAnyName", "/*/*/@ext:*/././.", "steps from the first '//', '.', '..' or attribute step of any name on"},
    // Every attribute of an attribute-dense document in each set.
    {"TwoAttributeStepsOfAnyName", "/r/@*/a/attribute::*", "second attribute step of any name"},
    {"ParentsOfEveryAttribute", "//@*/..", "parent step after an attribute step of any name"},
    {"AttributesOfParents", "/*/*/@*/../@*/../@*", "parent step after an attribute step of any name"},
    {"PositionAfterTheDescendantStepThenTwoSteps", "//self::node()[1]/child::node()/.",
     "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"LastAfterTheDescendantStepThenTwoSteps", "//node()[last()]/node()/.",
     "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"PositionCompareAfterTheDescendantStepThenTwoSteps", "//a[@Id and position() < 3]/b/c",
     "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"FiveStepsFromTheDescendantStep", "//a/b/c/d/e", "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"SelfStepsOverEveryNode", "//node()/././././././././././.", "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"FiveStepsFromAParentStep", "/r/a/../../r/a/b", "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"FiveStepsFromASelfAxis", "/r/self::r/a/b/c/d", "steps from the first '//', '.', '..' or attribute step of any name on"},
    {"ThirteenTerms", "/r[" + repeatedText("@a='x' and ", 12) + "@a='x']", "predicate terms"},
    {"TooLong", "/r[@a='" + std::string(xades::MAX_XPATH_BYTES - 8, 'x') + "']", "bytes"},
    {"DeepParentheses", "/r[" + repeatedText("(", 13) + "@a='x'" + repeatedText(")", 13) + "]", "nested"},
    {"NotANodeSet", "1+1", "node test"},
    {"Arithmetic", "/r/a[position() = 1 + 1]", "']'"},
    {"Variable", "/r[@a=$v]", "variable"},
    {"Comment", "/r/comment()", "node test"},
    {"ProcessingInstruction", "/r/processing-instruction()", "node test"},
    {"NumberWithAndIsNoPosition", "/r/a[1 and @a='x']", "other than a comparison"},
    {"TextExistence", "/r/a[text()]", "other than a comparison"},
    {"NameAlone", "/r/a[name()]", "other than a comparison"},
    {"AttributeWildcardExistence", "/r/a[@*]", "attribute test other than a name"},
    // The parents of several nodes come unordered, and the parentheses sort them.
    {"ParenthesisedParentOfDescendants", "(//ds:Object/..)[1]", "parent step after a step that can select several"},
    {"ParenthesisedParentAxisOfChildren", "(/r/a/parent::*)[1]", "parent step after a step that can select several"},
    {"ParenthesisedParentOfAttributes", "(/r/@*/..)[last()]", "parent step after a step that can select several"},
    {"ParenthesisedParentAfterACondition", "(/r/a[@Id='x']/..)[1]", "parent step after a step that can select several"},
    // A string is read as a number again for every node it is compared with.
    {"RelationalWithALiteral", "//node()[name()>'1111']", "relational comparison other than with a number"},
    {"RelationalWithALiteralOnTheLeft", "//a['5' <= @no]", "relational comparison other than with a number"},
    {"NumberOf21Characters", "//a[@no<123456789012345678901]", "number longer than 20 characters"},
    {"ContainsALiteralOf65Bytes", "//a[contains(text(),'" + std::string(65, 'x') + "')]", "contains() longer than 64 bytes"},
    {"FiveChildTexts", "//a[b/text()='x' or c/text()='y' or d/text()='z' or e/text()='w' or f/text()='v']", "child texts"},
    {"TwelveChildTexts", "//node()[" + repeatedText("a/text()='x'", 12, " or ") + "]", "child texts"},
    {"NameOfAnotherNode", "/r/a[name(..)='x']", "argument"},
    {"FilterWithAttributeTest", "(//a)[@Id='x']", "other than a position"},
    {"NestedFilter", "((//a))[1]", "node test"},
    {"UnterminatedLiteral", "/r[@a='x]", "unterminated literal"},
    {"DoesNotCompile", "//[", "node test"},
    {"OpenParentheses", "(((", "node test"},
    {"NulByte", std::string("/r\0/following::*", 17), "NUL"},
    {"InvalidUtf8", "/r/\xC4", "UTF-8"},
    {"OverlongUtf8", "/r/\xC0\xAF", "UTF-8"},
    {"SurrogateUtf8", "/r/\xED\xA0\x80", "UTF-8"},
    {"SpaceInsideQName", "/ext :a", "character"},
    {"LoneBang", "/r[@a ! 'x']", "character"},
};

// Empty on purpose: it needs no set-up and only gives the table its own suite, so that the
// accepted rows run through one test body and the refused rows through another.
class Accepted : public ::testing::TestWithParam<Case> {};

// Checks each row from two sides: checkXPath has to let it through, and pugixml has to agree that
// it is a usable path. The second half guards against the check's own grammar accepting something
// the XML library cannot read, which would otherwise show only when a request is carried out.
TEST_P(Accepted, PassesAndCompiles)
{
    const Case &c = GetParam();
    // The whole std::string is handed over, length included, whereas pugixml below gets a C
    // string. The two see the same text only as long as no accepted row holds a NUL byte.
    const xades::XPathCheck check = xades::checkXPath(c.expression);
    EXPECT_TRUE(check.accepted) << check.reason;
    // Acceptance and reason have to agree: a check that accepts but leaves a reason behind fails
    // here, even though the flag alone looks right.
    EXPECT_TRUE(check.reason.empty());
    // Whatever passes, the XML library reads as a node set.
    try {
        // Constructing the query compiles it without any document, so nothing is evaluated.
        // pugixml reports a syntax error by throwing from this constructor, hence the try block
        // around it.
        const pugi::xpath_query query(c.expression.c_str());
        // Compiling is not enough: "1+1" and "count(//a)" are valid XPath too but yield a number,
        // and nodes cannot be selected with them. The return type is known from the compiled
        // expression alone.
        EXPECT_EQ(query.return_type(), pugi::xpath_type_node_set);
    } catch (const pugi::xpath_exception &error) {
        // Turns the exception into an ordinary failure of this one row, with pugixml's own
        // message.
        ADD_FAILURE() << "pugixml: " << error.what();
    }
}

// The lambda names each instance after its row, as in Forms/Accepted.PassesAndCompiles/Root, so a
// single form can be run with a filter. GoogleTest takes only ASCII letters, digits and
// underscores here and aborts the whole program on a name that occurs twice in one table, so a new
// row needs a fresh, plain name.
INSTANTIATE_TEST_SUITE_P(Forms, Accepted, ::testing::ValuesIn(ACCEPTED),
                         [](const auto &info) { return std::string(info.param.name); });

// A suite apart from Accepted, which lets both tables be instantiated under the same prefix and
// lets a name occur once in each.
class Refused : public ::testing::TestWithParam<Case> {};

// Three separate expectations, none of them fatal, so a row that is wrongly accepted still shows
// what the reason held. pugixml is left out here on purpose: many of these expressions are valid
// XPath and would compile, and it is their cost or form that the check turns down.
TEST_P(Refused, SaysWhy)
{
    const Case &c = GetParam();
    const xades::XPathCheck check = xades::checkXPath(c.expression);
    EXPECT_FALSE(check.accepted);
    // A substring is compared, not the whole message, so the wording around it may change. It must
    // still be specific enough to tell the rules apart: "//a//b" could also fall to another limit,
    // and only "second '//'" shows that the intended rule caught it.
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    // Every refusal has to give a place in the expression, even for the empty one. Only the
    // presence of the phrase is checked, not the number that follows it.
    EXPECT_NE(check.reason.find(" at byte "), std::string::npos) << check.reason;
}

// The row name is the only thing that tells these instances apart in a report, under the same
// naming rules as the accepted ones.
INSTANTIATE_TEST_SUITE_P(Forms, Refused, ::testing::ValuesIn(REFUSED),
                         [](const auto &info) { return std::string(info.param.name); });

// The reason names no text of the expression: it goes to the log beside the expression,
// which passes the log-value rule there.
TEST(RefusalReason, HoldsNoTextOfTheExpression)
{
    // Two pieces of page text that a message could be tempted to quote: a function name the check
    // does not know, with a line feed after it, and a literal with a control byte. The hex escape
    // ends before "secret" only because 's' is no hex digit; a word starting with a to f would be
    // swallowed into it.
    const xades::XPathCheck check = xades::checkXPath("/r/a[frobnicate\n()='\x01secret']");
    EXPECT_FALSE(check.accepted);
    // The reason may name functions and axes from its own fixed list, as with "concat()" or "axis
    // following" in the table above, but an unknown name comes from the page and has to be
    // described without being repeated.
    EXPECT_EQ(check.reason.find("frobnicate"), std::string::npos) << check.reason;
    EXPECT_EQ(check.reason.find("secret"), std::string::npos) << check.reason;
}

} // namespace
