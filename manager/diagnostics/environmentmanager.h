#pragma once

#include <QList>
#include <QString>

#include "environmentcheck.h"

// Owns the registered checkers, runs them on the caller's thread and keeps their last results.
class EnvironmentManager {
public:
    EnvironmentManager() = default;
    ~EnvironmentManager();
    EnvironmentManager(const EnvironmentManager &) = delete;
    EnvironmentManager &operator=(const EnvironmentManager &) = delete;

    void clear();
    // Takes ownership; a checker whose id is already registered (ignoring case) is deleted at once.
    void registerChecker(IEnvironmentChecker *checker);
    bool hasChecker(const QString &id) const;
    IEnvironmentChecker *findChecker(const QString &id) const;
    QList<IEnvironmentChecker *> checkers() const { return checkerList; }

    QList<EnvironmentCheckResult> runAllChecks();
    EnvironmentCheckResult runCheck(const QString &id);
    void updateCachedResult(const EnvironmentCheckResult &result);

    QList<EnvironmentCheckResult> results() const { return cachedResults; }
    EnvironmentCheckResult resultById(const QString &id) const;
    bool hasStartupNotification() const;
    bool hasCriticalIssue() const;
    bool hasWarningOrHigher() const;
    QList<EnvironmentCheckResult> startupNotificationResults() const;

private:
    EnvironmentCheckResult checkAndComplete(IEnvironmentChecker *checker) const;

    QList<IEnvironmentChecker *> checkerList;
    QList<EnvironmentCheckResult> cachedResults;
};
