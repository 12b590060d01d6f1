// The native-messaging host driven through its pipes: framing, end of input, limits, the
// host's own error replies and its descriptors. Nothing here needs a card or a token.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "host-process.h"

using namespace tolvane::test;

namespace {

// 64 MiB, or 67,108,864 bytes. It has to agree with the host's own limit: the test of a message
// one byte longer looks for 67108865 in the log.
constexpr std::uint32_t kLimit = 64u * 1024u * 1024u;

// A null job leaves jobUUID out of the request, while an empty string sends the key with an empty
// value. The cases below use both.
QJsonObject request(const char *action, const char *transaction, const char *job = nullptr)
{
    QJsonObject object{{"action", action}, {"transactionUUID", transaction}};
    if (job)
        object.insert("jobUUID", job);
    return object;
}

std::string json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Counts matches that do not overlap, as the search goes on behind each whole match: "aa" is found
// once in "aaa". The piece must not be empty, or the search would never move on.
int countOf(const std::string &text, const std::string &piece)
{
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

bool exitedWithZero(int status)
{
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first and a host
    // ended by a signal counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(HostPipe, ZeroLengthMessageGetsExactly43WithEmptyTransaction)
{
    HostProcess host;
    host.send(lengthHeader(0));
    std::string output;
    EXPECT_TRUE(exitedWithZero(host.finish(&output)));

    // Needed before substr(4), which throws when the text is shorter than that.
    ASSERT_GE(output.size(), 4u);
    const std::string text = output.substr(4);
    // The header must equal the length of everything behind it, which also shows that a single
    // reply was written and nothing after it.
    EXPECT_EQ(output.substr(0, 4), lengthHeader(static_cast<std::uint32_t>(text.size())));
    EXPECT_TRUE(isErrorReply(text, "43", "", ""));

    const std::string log = host.log();
    const std::size_t notJson = log.find("TolvaneBEs : !!! - The incoming message is not in json format : 0 bytes");
    const std::size_t undefined = log.find("TolvaneBEs : Undefined action: \n");
    EXPECT_NE(notJson, std::string::npos) << log;
    EXPECT_NE(undefined, std::string::npos) << log;
    // The order shows the path taken: the text is first reported as no JSON and is then handled as
    // a request with an empty action, which gives the 43.
    EXPECT_LT(notJson, undefined);
    EXPECT_NE(log.find("TolvaneBEs : Close bit is received. Closing the application"), std::string::npos);
}

TEST(HostPipe, UnusableMessagesAndUndefinedActionsGet43InOrder)
{
    const std::string inner = json(request("initialize", "tx-cut"));
    std::string cut = QByteArray::fromStdString(inner).toBase64().toStdString();
    // The inserted text is a backslash and an n, a valid JSON escape. The outer message therefore
    // still parses, and the line break appears only in the decoded task, in the middle of its
    // Base64.
    cut.insert(cut.size() / 2, "\\n");

    // Base64 with '+' or '/' in the URL-safe alphabet.
    const std::string urlSafeInner = json(request("initialize", "tx-url>>>???"));
    std::string urlSafe = QByteArray::fromStdString(urlSafeInner).toBase64().toStdString();
    ASSERT_NE(urlSafe.find_first_of("+/"), std::string::npos);
    for (char &c : urlSafe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;

    // job and transaction are the ids the reply must repeat: they survive where the request could
    // be read as an object and are empty elsewhere. notJsonRecord is set only for the two outer
    // texts that are cut off or a bare string; an outer array leaves no such record.
    const struct {
        const char *what;
        std::string message;
        const char *job;
        const char *transaction;
        bool notJsonRecord;
    } cases[] = {
        {"capitalised name", taskMessage(request("Initialize", "tx-1", "job-7")), "job-7", "tx-1", false},
        {"leading blank", taskMessage(request(" initialize", "tx-2")), "", "tx-2", false},
        {"trailing blank, empty job", taskMessage(request("initialize ", "tx-3", "")), "", "tx-3", false},
        {"no action", taskMessage(QJsonObject{{"transactionUUID", "tx-4"}, {"jobUUID", "job-4"}}), "job-4", "tx-4",
         false},
        {"action not a string", taskMessage(QJsonObject{{"action", 1}, {"transactionUUID", "tx-5"}}), "", "tx-5",
         false},
        {"inner text an array", taskMessage(std::string("[{\"action\":\"initialize\"}]")), "", "", false},
        {"inner text no JSON", taskMessage(std::string("initialize")), "", "", false},
        {"task not a string", "{\"task\":5}", "", "", false},
        {"no task", "{\"action\":\"initialize\",\"transactionUUID\":\"tx\"}", "", "", false},
        {"outer array", "[" + taskMessage(request("initialize", "tx")) + "]", "", "", false},
        {"task cut by a line break", "{\"task\":\"" + cut + "\"}", "", "", false},
        {"task in the URL-safe alphabet", "{\"task\":\"" + urlSafe + "\"}", "", "", false},
        {"outer text no JSON", "{\"task\":", "", "", true},
        {"outer text a bare string", "\"task\"", "", "", true},
    };

    // All in one write: each must be answered, in order.
    std::string bytes;
    for (const auto &c : cases)
        bytes += frame(c.message);
    HostProcess host;
    host.send(bytes);
    // A reply does not say which case it answers, so the pairing rests on the order alone; one
    // reply too few or too many would shift the ones after it.
    for (const auto &c : cases) {
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_TRUE(isErrorReply(*reply, "43", c.job, c.transaction)) << c.what;
    }
    EXPECT_TRUE(exitedWithZero(host.finish()));

    const std::string log = host.log();
    int notJson = 0;
    for (const auto &c : cases)
        notJson += c.notJsonRecord;
    // Only the flagged cases leave this record, but each case leaves an "Undefined action" record,
    // the flagged ones included. The second count is therefore the size of the whole table.
    EXPECT_EQ(countOf(log, "not in json format"), notJson);
    EXPECT_EQ(countOf(log, "TolvaneBEs : Undefined action: "), static_cast<int>(std::size(cases)));
    // The action is logged as it was sent, with its capital letter or, in the next check, its
    // leading blank: hence the two blanks after the colon there.
    EXPECT_NE(log.find("TolvaneBEs : Undefined action: Initialize\n"), std::string::npos);
    EXPECT_NE(log.find("TolvaneBEs : Undefined action:  initialize\n"), std::string::npos);
}

TEST(HostPipe, TaskIsReadWithJsonEscapesAndAnyLength)
{
    // Base64 whose '/' and '+', or a letter and the fill, are written with JSON escapes, a key
    // written with an escape, a key given twice, and task texts whose lengths need every size of
    // length field inside the parser.
    const std::string inner = json(request("nothing", "tx-esc>>>???"));
    const std::string base64 = QByteArray::fromStdString(inner).toBase64().toStdString();
    ASSERT_NE(base64.find('/'), std::string::npos);
    std::string escaped;
    // Both escapes stand for the character they replace, so a JSON parser gives back the same
    // Base64, while a reader that takes the raw bytes of the task would not.
    for (char c : base64)
        escaped += c == '/' ? std::string("\\/") : c == '+' ? std::string("\\u002B") : std::string(1, c);
    // A letter and the '=' fill written as escapes, the fill in lower-case hexadecimal digits.
    std::string letterAndFill = base64;
    // The next step replaces the last character by an escaped '=', so the text has to end in one.
    // The request is 53 bytes long, two more than a multiple of three, which gives one fill
    // character.
    ASSERT_EQ(letterAndFill.back(), '=');
    char letter[16];
    std::snprintf(letter, sizeof letter, "\\u%04X", static_cast<unsigned>(letterAndFill[0]));
    letterAndFill = letter + letterAndFill.substr(1, letterAndFill.size() - 2) + "\\u003d";

    // Base64 makes four characters of three bytes, so this transaction gives a task of over 93,000
    // characters, well past 65,535.
    const std::string longTransaction(70000, 't');
    // The action in these requests is undefined, so the code is 43 whether or not the task was
    // read. The transaction tells the two apart: it comes back only if the task was decoded
    // correctly.
    const struct {
        const char *what;
        std::string message;
        std::string transaction;
    } cases[] = {
        {"escaped Base64", "{\"task\":\"" + escaped + "\"}", "tx-esc>>>???"},
        {"a letter and the fill escaped", "{\"task\":\"" + letterAndFill + "\"}", "tx-esc>>>???"},
        {"escaped key", "{\"t\\u0061sk\":\"" + base64 + "\"}", "tx-esc>>>???"},
        // A key given twice cannot be read one way only: no message, so no request either.
        {"a key given twice", "{\"task\":\"e30=\",\"task\":\"" + base64 + "\"}", ""},
        {"short task", taskMessage(json(request("x", "t"))), "t"},
        {"task above 255 bytes", taskMessage(json(request("nothing", std::string(300, 'm').c_str()))),
         std::string(300, 'm')},
        {"task above 65535 bytes", taskMessage(json(request("nothing", longTransaction.c_str()))), longTransaction},
        {"empty task", "{\"task\":\"\"}", ""},
    };
    HostProcess host;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host.sendMessage(c.message);
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(isErrorReply(*reply, "43", "", c.transaction));
    }
    EXPECT_TRUE(exitedWithZero(host.finish()));
}

// The request inside the task is read from its UTF-8 bytes exactly, whether the message has the
// plain form {"task":"..."} or needs a parse. A request whose text is not UTF-8 cannot be read as
// it was meant: it runs no command and is answered as a request that is no JSON, logged by its
// size only.
TEST(HostPipe, RequestTextIsReadExactlyAsUtf8AndAnyOtherTextRunsNoCommand)
{
    // The plain form, and one the host parses (a member after "task").
    const auto plain = [](const std::string &inner) { return taskMessage(inner); };
    const auto parsed = [](const std::string &inner) {
        return "{\"task\":\"" + QByteArray::fromStdString(inner).toBase64().toStdString() + "\",\"x\":1}";
    };
    HostProcess host;
    std::vector<std::string> refusals; // the record each refused request leaves
    int ran = 0;
    for (const RequestValueCase &c : requestValueCases()) {
        // The value is put into the text as raw bytes, because a QJsonObject holds Unicode strings
        // and could not carry bytes that are not UTF-8. The job id is a marker that is looked for
        // in the log at the end.
        const std::string inner =
            requestTextWithRawValue(request("initialize", "", "job-secret-5521"), "transactionUUID", c.sent)
                .toStdString();
        // The unary plus turns each lambda, which captures nothing, into a plain function pointer.
        // Both then have one type, so they fit in one list and can be compared with ==.
        for (const auto &road : {+plain, +parsed}) {
            SCOPED_TRACE(std::string(c.what) + (road == +plain ? ", plain form" : ", parsed form"));
            host.sendMessage(road(inner));
            const std::optional<std::string> reply = host.readReply();
            ASSERT_TRUE(reply);
            // Null marks a value that must be refused. It is not the same as empty: a value that
            // is read as empty still runs the command.
            if (c.read.isNull()) {
                // The size is that of the decoded request, not of the message around it, so both
                // forms of one case leave the same record. The count after the loop makes sure
                // that neither is missing.
                refusals.push_back("TolvaneBEs : !!! - The incoming request is not UTF-8 : " +
                                   std::to_string(inner.size()) + " bytes\n");
                EXPECT_TRUE(isErrorReply(*reply, "43", "", ""));
                continue;
            }
            ++ran;
            // The reply's own bytes: a reader of the reply could drop a leading U+FEFF of its own.
            EXPECT_EQ(reply->substr(0, 22), "[{\"responseCode\": \"0\",") << *reply;
            EXPECT_NE(reply->find("\"transactionUUID\": \"" + c.read.toStdString() + "\""), std::string::npos)
                << *reply;
        }
    }
    EXPECT_TRUE(exitedWithZero(host.finish()));
    const std::string log = host.log();
    EXPECT_EQ(countOf(log, "TolvaneBEs : Action : initialize\n"), ran) << log;
    EXPECT_EQ(countOf(log, "TolvaneBEs : !!! - The incoming request is not UTF-8 : "), int(refusals.size())) << log;
    for (const std::string &record : refusals)
        EXPECT_NE(log.find(record), std::string::npos) << record << log;
    // The marker was in every request, refused or not, so finding it would mean that the log had
    // taken in more of a request than it should.
    EXPECT_EQ(log.find("job-secret-5521"), std::string::npos);
}

// Every key and value of the request is read as sent, and a request gives at most 10,000 keys in
// all, whichever way the message is read; so does the message around it. More is unusable: 43.
TEST(HostPipe, RequestKeysAreReadExactlyAndFewEnough)
{
    const auto plain = [](const QByteArray &inner) { return taskMessage(inner.toStdString()); };
    const auto parsed = [](const QByteArray &inner) {
        return "{\"task\":\"" + inner.toBase64().toStdString() + "\",\"x\":1}";
    };
    HostProcess host;
    int runs = 0;
    int undefined = 0;
    for (const RequestKeysCase &c : requestKeysCases()) {
        for (const auto &road : {+plain, +parsed}) {
            SCOPED_TRACE(std::string(c.what) + (road == +plain ? ", plain form" : ", parsed form"));
            host.sendMessage(road(c.text));
            const std::optional<std::string> reply = host.readReply();
            ASSERT_TRUE(reply);
            // The ids tell the last two outcomes apart, as both give 43: an undefined action was
            // read and repeats its transaction, while an unusable request has none to repeat.
            switch (c.outcome) {
            case RequestKeysCase::Runs:
                ++runs;
                EXPECT_EQ(reply->substr(0, 22), "[{\"responseCode\": \"0\",") << *reply;
                EXPECT_NE(reply->find("\"transactionUUID\": \"tx-keys\""), std::string::npos) << *reply;
                break;
            case RequestKeysCase::UndefinedAction:
                ++undefined;
                EXPECT_TRUE(isErrorReply(*reply, "43", "", "tx-keys")) << *reply;
                break;
            case RequestKeysCase::Unusable:
                EXPECT_TRUE(isErrorReply(*reply, "43", "", "")) << *reply;
                break;
            }
        }
    }

    // The message: "task" and as many more keys as a message may give, then one more.
    for (const int more : {9999, 10000}) {
        SCOPED_TRACE(more);
        std::string message = taskMessage(request("initialize", "tx-outer"));
        // Takes off the closing brace so that members can be added, and the send below puts it
        // back. The added keys are all different, so only their number can make the message
        // unusable: 9,999 and "task" are the 10,000 allowed, 10,000 and "task" are one too many.
        message.pop_back();
        for (int key = 0; key < more; ++key)
            message += ",\"k" + std::to_string(key) + "\":0";
        host.sendMessage(message + "}");
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply);
        if (more == 9999)
            EXPECT_EQ(parseReply(*reply)[0].toObject().value("transactionUUID").toString(), "tx-outer") << *reply;
        else
            EXPECT_TRUE(isErrorReply(*reply, "43", "", "")) << *reply;
    }
    EXPECT_TRUE(exitedWithZero(host.finish()));
    const std::string log = host.log();
    // The one added to the runs is the outer message with exactly 10,000 keys, which still runs
    // its command.
    EXPECT_EQ(countOf(log, "TolvaneBEs : Action : initialize\n"), runs + 1) << log;
    // The log writes the bytes of a leading U+FEFF as visible escapes, so the search text holds
    // backslashes and not the bytes themselves.
    EXPECT_EQ(countOf(log, "TolvaneBEs : Undefined action: \\xEF\\xBB\\xBFinitialize\n"), undefined) << log;
    // Only the message with 10,001 keys is reported this way. An unusable request inside a
    // readable message does not count as a message that is no JSON.
    EXPECT_EQ(countOf(log, "not in json format : "), 1);
}

TEST(HostPipe, MessageTextNeverReachesTheLog)
{
    // A broken message still carries the PIN; only its length may be logged.
    const std::string secret = "{\"task\":\"x\",\"pincode\":\"98761234\"";
    HostProcess host;
    host.sendMessage(secret);
    // Waits for the answer, so the message has been dealt with before the host is ended and the
    // log is searched.
    ASSERT_TRUE(host.readReply());
    host.finish();
    const std::string log = host.log();
    EXPECT_EQ(log.find("98761234"), std::string::npos) << log;
    EXPECT_NE(log.find("not in json format : " + std::to_string(secret.size()) + " bytes"), std::string::npos)
        << log;
}

TEST(HostPipe, MessagesAreAnsweredInOrderHoweverTheyArrive)
{
    HostProcess host;
    // Two messages in one write: the second must survive the first command's redirection.
    host.send(frame(taskMessage(request("initialize", "first"))) + frame(taskMessage(request("nothing", "second"))));
    std::optional<std::string> first = host.readReply();
    std::optional<std::string> second = host.readReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(parseReply(*first)[0].toObject().value("transactionUUID").toString(), "first");
    EXPECT_EQ(parseReply(*first)[0].toObject().value("responseCode").toString(), "0");
    EXPECT_TRUE(isErrorReply(*second, "43", "", "second"));

    // One message dribbled in single bytes across writes.
    const std::string bytes = frame(taskMessage(request("nothing", "third")));
    // The pauses give the host the chance to read after single bytes, so both the header and the
    // body have to be put together from many short reads.
    for (char byte : bytes) {
        host.send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::optional<std::string> third = host.readReply();
    ASSERT_TRUE(third);
    EXPECT_TRUE(isErrorReply(*third, "43", "", "third"));
    EXPECT_TRUE(exitedWithZero(host.finish()));
}

TEST(HostPipe, InputEndingAnywhereEndsTheHostWithCodeZeroAndNoPartialReply)
{
    // The cases are cut from one valid message, so whatever goes wrong comes from where the input
    // ends and not from the text.
    const std::string whole = frame(taskMessage(request("nothing", "tx")));
    const struct {
        const char *what;
        std::string bytes;
        int replies;
    } cases[] = {
        {"nothing sent", "", 0},
        {"one header byte", whole.substr(0, 1), 0},
        {"two header bytes", whole.substr(0, 2), 0},
        {"three header bytes", whole.substr(0, 3), 0},
        {"header only", whole.substr(0, 4), 0},
        {"half a body", whole.substr(0, whole.size() / 2), 0},
        {"all but the last byte", whole.substr(0, whole.size() - 1), 0},
        {"a whole message, then two header bytes", whole + whole.substr(0, 2), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host;
        host.send(c.bytes);
        std::string output;
        const int status = host.finish(&output);
        EXPECT_TRUE(exitedWithZero(status)) << status;
        std::size_t at = 0;
        int replies = 0;
        // Walks the output frame by frame. The length is stored lowest byte first, so it is built
        // from byte 3 down to byte 0: 2A 00 00 00 gives 42. The cast keeps bytes above 7F from
        // becoming negative.
        while (at + 4 <= output.size()) {
            std::uint32_t length = 0;
            for (int i = 3; i >= 0; --i)
                length = (length << 8) | static_cast<unsigned char>(output[at + i]);
            at += 4 + length;
            ++replies;
        }
        // A reply cut short would carry the position past the end, and a stray piece of a header
        // would leave it before the end.
        EXPECT_EQ(at, output.size()) << "output is not whole frames";
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(countOf(host.log(), "TolvaneBEs : Close bit is received. Closing the application"), 1);
    }
}

TEST(HostPipe, BrowserGoneBeforeTheReplyEndsTheHostWithCodeZero)
{
    HostProcess host;
    // Closed before the message is sent, so the reply is sure to find no reader. Writing to such a
    // pipe raises SIGPIPE, which by default kills the process, yet the host has to exit normally
    // with code 0.
    host.closeOutput();
    host.sendMessage(taskMessage(request("nothing", "nobody listens")));
    const int status = host.wait();
    EXPECT_TRUE(exitedWithZero(status)) << "ended by " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(host.log().find("TolvaneBEs : The reply cannot be written. Closing the application"), std::string::npos);
}

TEST(HostPipe, MessageAboveTheLimitIsDrainedUnkeptAndAnswered43)
{
    HostProcess host;
    // The first message takes the host through what it allocates once, so that this is not counted
    // against the long message.
    ASSERT_EQ(host.ask(request("nothing", "warm-up")).size(), 1);
    host.waitUntilIdle();
    // VmHWM is the highest resident size so far and does not fall when memory is freed, so it
    // would show a message that was kept only for a moment.
    const long long peakBefore = host.statusBytes("VmHWM");

    // One byte over the limit: read and dropped, answered 43 with no transaction, and the
    // stream stays in step for the next message.
    const std::string inner = taskMessage(request("initialize", "after"));
    std::string tooLong = inner;
    // Filled up with blanks, the text is still valid JSON with a command that succeeds, so the 43
    // can come only from its length.
    tooLong.resize(kLimit + 1, ' ');
    host.send(frame(tooLong) + frame(inner));
    const std::optional<std::string> dropped = host.readReply();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(isErrorReply(*dropped, "43", "", ""));
    const std::optional<std::string> after = host.readReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(parseReply(*after)[0].toObject().value("transactionUUID").toString(), "after");
    host.waitUntilIdle();
    // The 16 MiB leave room for ordinary use, while keeping the message would add about 64 MiB.
    EXPECT_LT(host.statusBytes("VmHWM") - peakBefore, 16LL << 20) << "the dropped message was kept";
    EXPECT_NE(host.log().find("TolvaneBEs : !!! - The incoming message is too long : 67108865 bytes"),
              std::string::npos);

    // Exactly at the limit: kept and answered (blanks after the JSON text are allowed).
    std::string atLimit = inner;
    // Done only after the peak was checked, because keeping this message raises the peak for the
    // rest of the process.
    atLimit.resize(kLimit, ' ');
    host.sendMessage(atLimit);
    const std::optional<std::string> kept = host.readReply();
    ASSERT_TRUE(kept);
    const QJsonObject reply = parseReply(*kept)[0].toObject();
    EXPECT_EQ(reply.value("responseCode").toString(), "0");
    EXPECT_EQ(reply.value("transactionUUID").toString(), "after");
    EXPECT_TRUE(exitedWithZero(host.finish()));
}

// A declared length above the limit reserves nothing; one within it reserves no more than the
// limit, as address space that stays unused until bytes arrive.
TEST(HostPipe, DeclaredLengthAloneHoldsNoMemory)
{
    // The first length is the largest that four bytes can declare, the second lies just within the
    // limit and may reserve address space up to it.
    const struct {
        std::uint32_t declared;
        long long reserved; // the most it may add to the address space
    } cases[] = {
        {0xFFFFFFFFu, 0},
        {kLimit - 1, kLimit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        // Each case needs its own host: the unfinished message would take whatever was sent next
        // as part of its body.
        HostProcess host;
        ASSERT_EQ(host.ask(request("nothing", "warm-up")).size(), 1);
        host.waitUntilIdle();
        const long long sizeBefore = host.statusBytes("VmSize");
        const long long residentBefore = host.statusBytes("VmRSS");

        // Nine bytes of body follow the header, so the host has begun to read the message but
        // never gets to its end.
        host.send(lengthHeader(c.declared) + "{\"task\":\"");
        host.waitUntilIdle();
        // VmSize counts address space even if it was never touched, while VmRSS counts only the
        // pages in memory. A reservation may show in the first but not in the second.
        EXPECT_LT(host.statusBytes("VmSize") - sizeBefore, c.reserved + (16LL << 20))
            << "memory was reserved from the header";
        EXPECT_LT(host.statusBytes("VmRSS") - residentBefore, 16LL << 20) << "memory was used from the header";

        std::string output;
        EXPECT_TRUE(exitedWithZero(host.finish(&output)));
        EXPECT_TRUE(output.empty());
    }
}

TEST(HostPipe, ThrownCodesBecomeErrorRepliesWithTheRequestIds)
{
    // The fault lies in each request itself, so no token has to be there. The three ways to fail
    // are a thrown int, a thrown standard exception and a refusal by the key table; all must end
    // in a reply with the ids of the request.
    const struct {
        const char *what;
        QJsonObject request;
        const char *code;
        const char *record;
    } cases[] = {
        {"int thrown for a short digest",
         QJsonObject{{"action", "signCAdES_BES_Digest"}, {"transactionUUID", "tx-int"}, {"jobUUID", "job-int"},
                     {"library", "softhsm2"}, {"slotId", "0"}, {"certSerialNumber", "1"}, {"dataBase64", "AAECAwQ="}},
         "41", "TolvaneBEs : Exception caught - Error code: 41\n"},
        {"standard exception for data that is no Base64",
         QJsonObject{{"action", "signCAdES_BES"}, {"transactionUUID", "tx-std"}, {"jobUUID", "job-std"},
                     {"library", "softhsm2"}, {"slotId", "0"}, {"certSerialNumber", "1"}, {"dataBase64", "AA-C"}},
         "12", "TolvaneBEs : Exception caught - Error code: dataBase64 is no Base64 text"},
        {"a slot id that is no number, refused by the key table",
         QJsonObject{{"action", "signCAdES_BES"}, {"transactionUUID", "tx-key"}, {"jobUUID", "job-key"},
                     {"library", "softhsm2"}, {"slotId", "abc"}, {"dataBase64", "AAEC"}},
         "12", "TolvaneBEs : The request's \"slotId\" is refused: it is not decimal digits alone within the int range\n"},
    };
    HostProcess host;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host.sendMessage(taskMessage(c.request));
        const std::optional<std::string> reply = host.readReply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(isErrorReply(*reply, c.code, c.request.value("jobUUID").toString().toStdString(),
                                 c.request.value("transactionUUID").toString().toStdString()));
    }
    host.finish();
    const std::string log = host.log();
    // The record for the standard exception is given without a line break, so it matches as the
    // beginning of a line; the other two must match up to their end.
    for (const auto &c : cases)
        EXPECT_NE(log.find(c.record), std::string::npos) << c.record << "\n" << log;
}

TEST(HostPipe, DescriptorsStayTheSameOverAThousandMessages)
{
    HostProcess host;
    ASSERT_EQ(host.ask(request("initialize", "0")).size(), 1);
    host.waitUntilIdle();
    // Counted after one command and with the host at rest, so descriptors opened on first use
    // belong to the baseline and those a running command holds for a while do not.
    const int descriptors = host.openDescriptors();
    ASSERT_GT(descriptors, 0);

    // Commands, undefined actions and broken texts, sent in batches and all answered.
    const std::string batch = frame(taskMessage(request("initialize", "a"))) +
                              frame(taskMessage(request("nothing", "b"))) + frame("{broken") + frame("");
    // Starts at one for the request already answered above; 250 batches of four messages bring it
    // to 1001.
    int answered = 1;
    for (int i = 0; i < 250; ++i)
        host.send(batch);
    // Stops at the first reply that does not come, so a missing answer shows as a lower count.
    while (answered < 1001 && host.readReply())
        ++answered;
    EXPECT_EQ(answered, 1001);
    host.waitUntilIdle();
    EXPECT_EQ(host.openDescriptors(), descriptors);
    // Standard input and output stay on the null device; standard error is the browser's again.
    EXPECT_EQ(host.descriptorTarget(0), "/dev/null");
    EXPECT_EQ(host.descriptorTarget(1), "/dev/null");
    EXPECT_EQ(host.descriptorTarget(2), host.home() + "/stderr.txt");
    EXPECT_TRUE(exitedWithZero(host.finish()));
}
