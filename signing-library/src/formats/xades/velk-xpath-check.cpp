// The XPath forms a page may give, read by an XPath 1.0 tokenizer and a recursive-descent
// parser of those forms only. Every refusal is thrown as a Refusal and becomes the reason.

#include "velk-xpath-check.h"

#include <cstdint>
#include <string>
#include <vector>

#include "velk-commons.h"

namespace velk::kxsigner::xades {

namespace {

enum class Kind {
    LeftParen,
    RightParen,
    LeftBracket,
    RightBracket,
    Dot,
    DotDot,
    At,
    Comma,
    ColonColon,
    NameTest,      // "*", "prefix:*" or a QName
    NodeType,      // node, text, comment, processing-instruction before "("
    FunctionName,  // any other name before "("
    AxisName,      // a name before "::"
    Operator,      // and or mod div * / // | + - = != < <= > >=
    Literal,
    Number,
    Variable,
    End,
};

struct Token {
    Kind kind;
    std::string_view text;
    std::size_t offset;
};

struct Refusal {
    std::string reason;
};

[[noreturn]] void refuse(const std::string &what, std::size_t offset)
{
    throw Refusal{what + " at byte " + std::to_string(offset)};
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// As pugixml reads names: every byte from 0x80 up is a name character (the UTF-8 of a
// non-ASCII name, checked as a whole beforehand).
bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c)
{
    return isNameStart(c) || isDigit(c) || c == '-' || c == '.';
}

// Offset of the first byte that is not well-formed UTF-8, or npos.
std::size_t firstInvalidUtf8(std::string_view text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(bytes, i, text.size());
        if (length == 0)
            return i;
        i += length;
    }
    return std::string_view::npos;
}

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    std::vector<Token> run()
    {
        std::vector<Token> tokens;
        for (;;) {
            skipSpace();
            if (at_ >= text_.size()) {
                tokens.push_back({Kind::End, {}, at_});
                return tokens;
            }
            tokens.push_back(next(tokens.empty() ? nullptr : &tokens.back()));
        }
    }

private:
    void skipSpace()
    {
        while (at_ < text_.size() && isSpace(text_[at_]))
            ++at_;
    }

    char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

    Token take(Kind kind, std::size_t length)
    {
        Token token{kind, text_.substr(at_, length), at_};
        at_ += length;
        return token;
    }

    // The character after the next name, past whitespace.
    char afterSpace(std::size_t from) const
    {
        while (from < text_.size() && isSpace(text_[from]))
            ++from;
        return from < text_.size() ? text_[from] : '\0';
    }

    std::size_t nameEnd(std::size_t from) const
    {
        while (from < text_.size() && isNameChar(text_[from]))
            ++from;
        return from;
    }

    // Where "*" multiplies and a name is an operator: after a token that ends an operand.
    static bool operatorExpected(const Token *previous)
    {
        if (!previous)
            return false;
        switch (previous->kind) {
        case Kind::At:
        case Kind::ColonColon:
        case Kind::LeftParen:
        case Kind::LeftBracket:
        case Kind::Comma:
        case Kind::Operator:
            return false;
        default:
            return true;
        }
    }

    Token next(const Token *previous)
    {
        const char c = peek();
        switch (c) {
        case '(':
            return take(Kind::LeftParen, 1);
        case ')':
            return take(Kind::RightParen, 1);
        case '[':
            return take(Kind::LeftBracket, 1);
        case ']':
            return take(Kind::RightBracket, 1);
        case '@':
            return take(Kind::At, 1);
        case ',':
            return take(Kind::Comma, 1);
        case '|':
        case '+':
        case '-':
        case '=':
            return take(Kind::Operator, 1);
        case '/':
            return take(Kind::Operator, peek(1) == '/' ? 2 : 1);
        case '<':
        case '>':
            return take(Kind::Operator, peek(1) == '=' ? 2 : 1);
        case '!':
            if (peek(1) == '=')
                return take(Kind::Operator, 2);
            refuse("a character XPath does not know", at_);
        case ':':
            if (peek(1) == ':')
                return take(Kind::ColonColon, 2);
            refuse("a character XPath does not know", at_);
        case '"':
        case '\'': {
            const std::size_t close = text_.find(c, at_ + 1);
            if (close == std::string_view::npos)
                refuse("an unterminated literal", at_);
            return take(Kind::Literal, close + 1 - at_);
        }
        case '$': {
            const std::size_t end = nameEnd(at_ + 1);
            if (end == at_ + 1 || !isNameStart(text_[at_ + 1]))
                refuse("a character XPath does not know", at_);
            return take(Kind::Variable, end - at_);
        }
        case '*':
            return take(operatorExpected(previous) ? Kind::Operator : Kind::NameTest, 1);
        default:
            break;
        }
        if (c == '.' && peek(1) == '.')
            return take(Kind::DotDot, 2);
        if (isDigit(c) || (c == '.' && isDigit(peek(1)))) {
            std::size_t end = at_;
            while (end < text_.size() && isDigit(text_[end]))
                ++end;
            if (end < text_.size() && text_[end] == '.') {
                ++end;
                while (end < text_.size() && isDigit(text_[end]))
                    ++end;
            }
            return take(Kind::Number, end - at_);
        }
        if (c == '.')
            return take(Kind::Dot, 1);
        if (!isNameStart(c))
            refuse("a character XPath does not know", at_);
        return name(previous);
    }

    Token name(const Token *previous)
    {
        std::size_t end = nameEnd(at_);
        if (operatorExpected(previous)) {
            const std::string_view word = text_.substr(at_, end - at_);
            if (word != "and" && word != "or" && word != "mod" && word != "div")
                refuse("a name where an operator belongs", at_);
            return take(Kind::Operator, end - at_);
        }
        bool qualified = false;
        if (end + 1 < text_.size() && text_[end] == ':') {
            if (text_[end + 1] == '*')
                return take(Kind::NameTest, end + 2 - at_);
            if (isNameStart(text_[end + 1])) {
                end = nameEnd(end + 1);
                qualified = true;
            }
        }
        const std::string_view word = text_.substr(at_, end - at_);
        const char following = afterSpace(end);
        if (!qualified && following == ':' && end + 1 < text_.size()) {
            std::size_t colon = end;
            while (isSpace(text_[colon]))
                ++colon;
            if (colon + 1 < text_.size() && text_[colon + 1] == ':')
                return take(Kind::AxisName, end - at_);
        }
        if (following == '(') {
            const bool nodeType = !qualified && (word == "node" || word == "text" || word == "comment" ||
                                                 word == "processing-instruction");
            return take(nodeType ? Kind::NodeType : Kind::FunctionName, end - at_);
        }
        return take(Kind::NameTest, end - at_);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// What one side of a comparison inside a predicate is: an attribute is a subject that may also
// stand alone, as a test of its existence.
enum class Operand { Position, Last, Number, Literal, Subject, Attribute };

bool isSubject(Operand operand)
{
    return operand == Operand::Subject || operand == Operand::Attribute;
}

bool isRelational(const Token &token)
{
    return token.kind == Kind::Operator && (token.text[0] == '<' || token.text[0] == '>');
}

// The characters between the quotes.
std::size_t literalLength(const Token &token)
{
    return token.text.size() - 2;
}

bool isComparison(const Token &token)
{
    if (token.kind != Kind::Operator)
        return false;
    const std::string_view t = token.text;
    return t == "=" || t == "!=" || t == "<" || t == "<=" || t == ">" || t == ">=";
}

bool isFunction(const Token &token, std::string_view name)
{
    return token.kind == Kind::FunctionName && token.text == name;
}

class Parser {
public:
    explicit Parser(const std::vector<Token> &tokens) : tokens_(tokens) {}

    std::size_t pathEnd = std::string_view::npos;

    void run()
    {
        if (current().kind == Kind::End)
            refuse("an empty expression", 0);
        if (current().kind == Kind::LeftParen) {
            advance();
            parenthesised_ = true;
            locationPath();
            pathEnd = current().offset;
            expect(Kind::RightParen, "')'");
            while (current().kind == Kind::LeftBracket)
                positionPredicate();
        } else {
            locationPath();
        }
        if (current().kind != Kind::End) {
            if (current().kind == Kind::Operator && current().text == "|")
                refuse("a union", current().offset);
            refuse("a token after the path", current().offset);
        }
    }

private:
    const Token &current() const { return tokens_[at_]; }
    const Token &ahead(std::size_t n) const
    {
        return at_ + n < tokens_.size() ? tokens_[at_ + n] : tokens_.back();
    }
    void advance()
    {
        if (current().kind != Kind::End)
            ++at_;
    }
    bool isOperator(std::string_view text) const
    {
        return current().kind == Kind::Operator && current().text == text;
    }
    void expect(Kind kind, const char *what)
    {
        if (current().kind != kind)
            refuse(std::string("no ") + what + " where one belongs", current().offset);
        advance();
    }

    void descendants()
    {
        if (++descendants_ > 1)
            refuse("a second '//'", current().offset);
        wide_ = true;
        several_ = true;
    }

    bool startsStep() const
    {
        switch (current().kind) {
        case Kind::Dot:
        case Kind::DotDot:
        case Kind::At:
        case Kind::AxisName:
        case Kind::NameTest:
        case Kind::NodeType:
            return true;
        default:
            return false;
        }
    }

    void locationPath()
    {
        if (isOperator("/")) {
            advance();
            if (!startsStep())
                return;
        } else if (isOperator("//")) {
            descendants();
            advance();
            afterDescendants_ = true;
        }
        step(!several_);
        while (isOperator("/") || isOperator("//")) {
            afterDescendants_ = isOperator("//");
            if (afterDescendants_)
                descendants();
            advance();
            step(false);
        }
        afterDescendants_ = false;
    }

    // fromRoot: the step's context is the document node, whose one element it may select.
    void step(bool fromRoot)
    {
        const Token &start = current();
        if (++steps_ > MAX_XPATH_STEPS)
            refuse("more than " + std::to_string(MAX_XPATH_STEPS) + " steps", start.offset);
        const bool abbreviated = start.kind == Kind::Dot || start.kind == Kind::DotDot;
        const bool parentStep = start.kind == Kind::DotDot || (start.kind == Kind::AxisName && start.text == "parent");
        const bool selfOrParent = abbreviated || (start.kind == Kind::AxisName && (start.text == "self" || parentStep));
        const bool attribute = start.kind == Kind::At || (start.kind == Kind::AxisName && start.text == "attribute");
        // The parents of several nodes come in no order, and the parentheses sort them: for
        // nodes nested ascending then descending that sort is quadratic.
        if (parenthesised_ && parentStep && several_)
            refuse("a parent step after a step that can select several nodes, in parentheses", start.offset);
        // The parents of every attribute, each parent once for each of its attributes before
        // duplicates go: several times the parse of an attribute-dense document.
        if (parentStep && anyAttributes_)
            refuse("a parent step after an attribute step of any name", start.offset);
        if (abbreviated) {
            advance();
        } else if (start.kind == Kind::At) {
            advance();
        } else if (start.kind == Kind::AxisName) {
            axis(start);
            advance();
            expect(Kind::ColonColon, "'::'");
        }
        const bool named = !abbreviated && current().kind == Kind::NameTest;
        const bool oneName = named && current().text.back() != '*';
        // An attribute step of any name may select every attribute of the document, in a set
        // held as long as the document's: one such step at the most.
        const bool anyAttribute = attribute && !oneName;
        if (anyAttribute && anyAttributes_)
            refuse("a second attribute step of any name", start.offset);
        anyAttributes_ = anyAttributes_ || anyAttribute;
        // Child steps from the root select one level each; from a "//", ".", "..", self, parent
        // or an attribute step of any name on, every step may select the whole document again.
        if (selfOrParent || anyAttribute)
            wide_ = true;
        if (wide_)
            wideStep(start.offset);
        if (abbreviated)
            return;
        nodeTest();
        // Self and parent keep a single node single, and so does a named attribute, or an
        // element child of the document node; any other step selects one node of each context
        // only under a position.
        const bool child = !attribute && !selfOrParent;
        bool single = selfOrParent || (attribute && oneName) || (fromRoot && child && named);
        // A step's predicate is tried once for each node it comes from, before duplicates go:
        // a parent with n children would have a condition on it tried n times over its n
        // children. A position is tried at once.
        positional_ = false;
        while (current().kind == Kind::LeftBracket) {
            if (parentStep) {
                positionPredicate();
            } else {
                advance();  // [
                const bool position = positionAlone();
                if (!position)
                    orExpression();
                expect(Kind::RightBracket, "']'");
                single = single || position;
            }
        }
        several_ = several_ || !single;
        // A "//" is folded into the step after it unless that step's predicates name a position:
        // then every node of the document is kept in a set of its own, one more wide step.
        if (afterDescendants_ && positional_)
            wideStep(start.offset);
    }

    void wideStep(std::size_t offset)
    {
        if (++wideSteps_ > MAX_XPATH_WIDE_STEPS)
            refuse("more than " + std::to_string(MAX_XPATH_WIDE_STEPS) +
                       " steps from the first '//', '.', '..' or attribute step of any name on",
                   offset);
    }

    static void axis(const Token &token)
    {
        const std::string_view name = token.text;
        if (name == "child" || name == "attribute" || name == "self" || name == "parent")
            return;
        static const char *const known[] = {"ancestor",  "ancestor-or-self",  "descendant",
                                            "descendant-or-self", "following", "following-sibling",
                                            "namespace", "preceding",         "preceding-sibling"};
        for (const char *axisName : known) {
            if (name == axisName)
                refuse(std::string("the axis ") + axisName, token.offset);
        }
        refuse("an unknown axis", token.offset);
    }

    void nodeTest()
    {
        const Token &test = current();
        if (test.kind == Kind::NameTest) {
            advance();
            return;
        }
        if (test.kind == Kind::NodeType) {
            if (test.text != "node" && test.text != "text")
                refuse("a node test other than a name, node() or text()", test.offset);
            advance();
            expect(Kind::LeftParen, "'('");
            expect(Kind::RightParen, "')'");
            return;
        }
        if (test.kind == Kind::FunctionName)
            function(test);
        if (test.kind == Kind::Variable)
            refuse("a variable", test.offset);
        refuse("no node test where one belongs", test.offset);
    }

    void term(std::size_t offset)
    {
        if (++terms_ > MAX_XPATH_TERMS)
            refuse("more than " + std::to_string(MAX_XPATH_TERMS) + " predicate terms", offset);
    }

    // A number, last() or a comparison of position(), each alone in its brackets.
    bool positionAlone()
    {
        const Token &first = current();
        if (first.kind == Kind::Number && ahead(1).kind == Kind::RightBracket) {
            positional_ = true;
            term(first.offset);
            advance();
            return true;
        }
        if (isFunction(first, "last") && ahead(1).kind == Kind::LeftParen && ahead(2).kind == Kind::RightParen &&
            ahead(3).kind == Kind::RightBracket) {
            positional_ = true;
            term(first.offset);
            advance();
            advance();
            advance();
            return true;
        }
        return false;
    }

    void positionPredicate()
    {
        advance();  // [
        if (!positionAlone()) {
            const std::size_t offset = current().offset;
            const Operand left = operand();
            if (!isComparison(current()))
                refuse("a predicate other than a position", offset);
            advance();
            const Operand right = operand();
            if (!positionComparison(left, right))
                refuse("a predicate other than a position", offset);
            term(offset);
        }
        expect(Kind::RightBracket, "']'");
    }

    void nest(std::size_t offset)
    {
        if (++depth_ > MAX_XPATH_TERMS)
            refuse("parentheses nested too deep", offset);
    }

    void orExpression()
    {
        andExpression();
        while (isOperator("or")) {
            advance();
            andExpression();
        }
    }

    void andExpression()
    {
        unary();
        while (isOperator("and")) {
            advance();
            unary();
        }
    }

    void unary()
    {
        const Token &first = current();
        if (first.kind == Kind::LeftParen || isFunction(first, "not")) {
            nest(first.offset);
            if (first.kind == Kind::FunctionName)
                advance();
            expect(Kind::LeftParen, "'('");
            orExpression();
            expect(Kind::RightParen, "')'");
            --depth_;
            return;
        }
        if (isFunction(first, "contains") || isFunction(first, "starts-with")) {
            advance();
            expect(Kind::LeftParen, "'('");
            if (!isSubject(operand()))
                refuse("a first argument other than an attribute, name, text or a child's text", first.offset);
            expect(Kind::Comma, "','");
            if (current().kind != Kind::Literal)
                refuse("a second argument other than a literal", current().offset);
            // The substring search may cost the text times the literal.
            if (isFunction(first, "contains") && literalLength(current()) > MAX_XPATH_CONTAINS_LITERAL)
                refuse("a literal of contains() longer than " + std::to_string(MAX_XPATH_CONTAINS_LITERAL) +
                           " bytes",
                       current().offset);
            advance();
            expect(Kind::RightParen, "')'");
            term(first.offset);
            return;
        }
        const Operand left = operand();
        if (!isComparison(current())) {
            if (current().kind == Kind::Operator && current().text == "|")
                refuse("a union", current().offset);
            // [@Id], [not(@Id)]: whether the attribute is there.
            if (left == Operand::Attribute) {
                term(first.offset);
                return;
            }
            refuse("a term other than a comparison", first.offset);
        }
        const Token &comparison = current();
        advance();
        const Token &second = current();
        const Operand right = operand();
        if (positionComparison(left, right)) {
            term(first.offset);
            return;
        }
        const Operand bound = isSubject(left) ? right : left;
        if (!isSubject(left) && !isSubject(right))
            refuse("a comparison other than of position() or with a literal", first.offset);
        // Each node's value is compared with the bound: a number is read once, while a string
        // literal under < or > is read as a number again for every node.
        const Token &boundToken = isSubject(left) ? second : first;
        if (bound == Operand::Number) {
            if (boundToken.text.size() > MAX_XPATH_NUMBER_CHARACTERS)
                refuse("a number longer than " + std::to_string(MAX_XPATH_NUMBER_CHARACTERS) + " characters",
                       boundToken.offset);
        } else if (bound != Operand::Literal || isRelational(comparison)) {
            refuse(isRelational(comparison) ? "a relational comparison other than with a number"
                                            : "a comparison other than of position() or with a literal",
                   first.offset);
        }
        term(first.offset);
    }

    static bool positionComparison(Operand left, Operand right)
    {
        const auto bound = [](Operand o) { return o == Operand::Number || o == Operand::Last; };
        return (left == Operand::Position && bound(right)) || (bound(left) && right == Operand::Position);
    }

    bool emptyCall(std::string_view name)
    {
        if (!isFunction(current(), name))
            return false;
        const std::size_t offset = current().offset;
        advance();
        expect(Kind::LeftParen, "'('");
        if (current().kind != Kind::RightParen)
            refuse("an argument to a function that takes none here", offset);
        advance();
        return true;
    }

    // "child::" or nothing before a step of a predicate's subject.
    void childAxis()
    {
        if (current().kind == Kind::AxisName) {
            if (current().text != "child")
                refuse("a location path inside a predicate", current().offset);
            advance();
            expect(Kind::ColonColon, "'::'");
        }
    }

    void textTest()
    {
        childAxis();
        if (current().kind != Kind::NodeType || current().text != "text")
            refuse("a location path inside a predicate", current().offset);
        advance();
        expect(Kind::LeftParen, "'('");
        expect(Kind::RightParen, "')'");
    }

    void noInnerPredicate() const
    {
        if (current().kind == Kind::LeftBracket)
            refuse("a predicate inside a predicate", current().offset);
        if (isOperator("/") || isOperator("//"))
            refuse("a location path inside a predicate", current().offset);
    }

    Operand operand()
    {
        const Token &first = current();
        switch (first.kind) {
        case Kind::Literal:
            advance();
            return Operand::Literal;
        case Kind::Number:
            advance();
            return Operand::Number;
        case Kind::At:
            advance();
            if (current().kind != Kind::NameTest || current().text == "*" || current().text.back() == '*')
                refuse("an attribute test other than a name", current().offset);
            advance();
            noInnerPredicate();
            return Operand::Attribute;
        case Kind::AxisName:
            if (first.text == "attribute") {
                advance();
                expect(Kind::ColonColon, "'::'");
                if (current().kind != Kind::NameTest || current().text.back() == '*')
                    refuse("an attribute test other than a name", current().offset);
                advance();
                noInnerPredicate();
                return Operand::Attribute;
            }
            if (first.text == "child" && ahead(2).kind == Kind::NodeType) {
                textTest();
                noInnerPredicate();
                return Operand::Subject;
            }
            if (first.text == "child")
                return childText();
            axis(first);
            refuse("a location path inside a predicate", first.offset);
        case Kind::NodeType:
            textTest();
            noInnerPredicate();
            return Operand::Subject;
        case Kind::NameTest:
            return childText();
        case Kind::FunctionName:
            if (emptyCall("position")) {
                positional_ = true;
                return Operand::Position;
            }
            if (emptyCall("last")) {
                positional_ = true;
                return Operand::Last;
            }
            if (emptyCall("name") || emptyCall("local-name"))
                return Operand::Subject;
            function(first);
        case Kind::Variable:
            refuse("a variable", first.offset);
        case Kind::Operator:
            if (first.text == "/" || first.text == "//")
                refuse("a location path inside a predicate", first.offset);
            refuse("arithmetic", first.offset);
        case Kind::Dot:
        case Kind::DotDot:
            refuse("a location path inside a predicate", first.offset);
        default:
            refuse("an unexpected token", first.offset);
        }
    }

    // name/text(): one child's text. Each is a step over every child of every node tried.
    Operand childText()
    {
        const Token &start = current();
        if (++childTexts_ > MAX_XPATH_CHILD_TEXTS)
            refuse("more than " + std::to_string(MAX_XPATH_CHILD_TEXTS) + " child texts in predicates", start.offset);
        childAxis();
        if (current().kind != Kind::NameTest || current().text.back() == '*')
            refuse("a location path inside a predicate", current().offset);
        advance();
        if (current().kind == Kind::LeftBracket)
            refuse("a predicate inside a predicate", current().offset);
        if (!isOperator("/")) {
            if (isComparison(current()))
                refuse("a child element compared by its string value", start.offset);
            refuse("a location path inside a predicate", start.offset);
        }
        advance();
        textTest();
        noInnerPredicate();
        return Operand::Subject;
    }

    [[noreturn]] static void function(const Token &token)
    {
        static const char *const known[] = {
            "boolean",   "ceiling",      "concat",          "contains",         "count",     "false",
            "floor",     "id",           "lang",            "last",             "local-name", "name",
            "namespace-uri", "normalize-space", "not",      "number",           "position",  "round",
            "starts-with", "string",     "string-length",   "substring",        "substring-after",
            "substring-before", "sum",   "translate",       "true"};
        for (const char *name : known) {
            if (token.text == name)
                refuse(std::string("the function ") + name + "() here", token.offset);
        }
        refuse("an unknown function", token.offset);
    }

    const std::vector<Token> &tokens_;
    std::size_t at_ = 0;
    int steps_ = 0;
    int terms_ = 0;
    int childTexts_ = 0;
    int descendants_ = 0;
    bool wide_ = false;
    int wideSteps_ = 0;
    int depth_ = 0;
    // An attribute step of any name came before.
    bool anyAttributes_ = false;
    bool parenthesised_ = false;
    // The path so far may have selected more than one node.
    bool several_ = false;
    bool afterDescendants_ = false;  // the step being read follows a "//"
    bool positional_ = false;        // the step's predicates name a position
};

} // namespace

XPathCheck checkXPath(std::string_view expression)
{
    try {
        if (expression.size() > MAX_XPATH_BYTES)
            refuse("more than " + std::to_string(MAX_XPATH_BYTES) + " bytes", MAX_XPATH_BYTES);
        const std::size_t nul = expression.find('\0');
        if (nul != std::string_view::npos)
            refuse("a NUL character", nul);
        const std::size_t invalid = firstInvalidUtf8(expression);
        if (invalid != std::string_view::npos)
            refuse("bytes that are not UTF-8", invalid);
        const std::vector<Token> tokens = Tokenizer(expression).run();
        Parser parser(tokens);
        parser.run();
        return {true, {}, parser.pathEnd};
    } catch (const Refusal &refusal) {
        return {false, refusal.reason};
    }
}

} // namespace velk::kxsigner::xades
