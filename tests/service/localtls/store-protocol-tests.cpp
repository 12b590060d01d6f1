// The lines of the store program as the service reads them: what a well-formed line carries, and
// the damaged lines a hostile or broken program may send, each refused whole.

#include <gtest/gtest.h>

#include "velktruststoreprotocol.h"

namespace protocol = velk::localtls::storeprotocol;

namespace {

TEST(StoreProtocol, ADoneLineCarriesEveryField)
{
    const QByteArray line = "done 2 1 0 4 2 "
                            "da39a3ee5e6b4b0d3255bfef95601890afd80709,A94A8FE5CCB19BA61C4C0873D391E987982FBBD3 "
                            "32768,1700000000123456789,1700000000987654321,131073,7 6e6f207370616365";
    const std::optional<protocol::ProgramLine> said = protocol::parseProgramLine(line);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->kind, protocol::ProgramLine::Kind::Done);
    EXPECT_EQ(said->index, 2);
    const protocol::StoreDone &done = said->done;
    EXPECT_TRUE(done.ok);
    EXPECT_FALSE(done.alreadyTrusted);
    EXPECT_EQ(done.step, 4);
    EXPECT_EQ(done.deleteAttempts, 2);
    EXPECT_EQ(done.deletedSha1Hashes, QList<QString>({QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
                                                      QStringLiteral("A94A8FE5CCB19BA61C4C0873D391E987982FBBD3")}));
    ASSERT_TRUE(done.state);
    EXPECT_EQ(done.state->size, 32768);
    EXPECT_EQ(done.state->modifiedNs, 1700000000123456789);
    EXPECT_EQ(done.state->changedNs, 1700000000987654321);
    EXPECT_EQ(done.state->inode, 131073u);
    EXPECT_EQ(done.state->changeCounter, 7u);
    EXPECT_EQ(done.error, QStringLiteral("no space"));
}

TEST(StoreProtocol, DamagedLinesAreRefused)
{
    const QByteArray lines[] = {
        "done 0 1 0 4 1 da39a3ee,,a94a8fe5 - -",          // an empty hash between two
        "done 0 1 0 4 1 da39a3ee, - -",                   // an empty hash at the end
        QByteArray("done 0 1 0 4 1 da39\0a3ee - -", 28),  // a hash with a NUL in it
        "done 0 1 0 4 1 da39a3ee;rm - -",                 // a hash that is no hexadecimal word
        "done 0 1 0 4 1 - 1,2,3,4 -",                     // a state of four fields
        "done 0 1 0 4 1 - - 6e6f2",                       // an error of an odd length
        "done -1 1 0 4 1 - - -",                          // a store before the first
        "done 0 1 0 4 1 - -",                             // a field short
        "read",                                           // no store
        "write 0",                                        // nothing written
        "read x",                                         // no number
    };
    for (const QByteArray &line : lines)
        EXPECT_FALSE(protocol::parseProgramLine(line)) << line.toStdString();
}

} // namespace
