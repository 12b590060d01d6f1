// The thread checks see a race on our memory inside the toolkit's code: the planted race (a thread
// writes a buffer while Qt copies it) is run as a child with the suites' own sanitizer options and
// must be reported, and the child must end with the sanitizer's exit code.

#include <gtest/gtest.h>

#include <QProcess>

#include "test-support.h"

namespace {

// ThreadSanitizer's exit code for a run that reported (its "exitcode" option's default).
constexpr int ReportedExitCode = 66;

TEST(ThreadChecks, ARaceOnOurBufferCopiedByTheToolkitIsReported)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(TOLVANE_PLANTED_RACE), QStringList());
    ASSERT_TRUE(child.waitForFinished(tolvane::test::PatientMs));
    const QByteArray output = child.readAll();
    EXPECT_TRUE(output.contains("WARNING: ThreadSanitizer: data race")) << output.toStdString();
    // The copy made inside the toolkit is one side of the report.
    EXPECT_TRUE(output.contains("QByteArray::QByteArray")) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), ReportedExitCode) << output.toStdString();
}

} // namespace
