/*
 * Runs the registered environment checkers in turn and answers questions about their latest
 * results from a cache. Registration fills the checker list; a full run rebuilds the cache from
 * it, while a single run replaces or adds one entry. Both complete the raw result from the
 * checker's own data first. The queries read the cache alone, so before a run they find nothing.
 */
#include "environmentmanager.h"

#include <algorithm>

namespace {

bool sameId(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Stands in for a result when an id is unknown. The id replaces %1 in both texts, so "java" gives
// "Checker not found: java"; fields not set here keep their defaults.
EnvironmentCheckResult explanatoryResult(const QString &id, const QString &summary, const QString &details)
{
    EnvironmentCheckResult result;
    result.id = id;
    result.title = id;
    result.summary = summary.arg(id);
    result.details = details.arg(id);
    return result;
}

} // namespace

EnvironmentManager::~EnvironmentManager()
{
    clear();
}

// Pointers obtained earlier from findChecker or checkers() dangle after this.
void EnvironmentManager::clear()
{
    qDeleteAll(checkerList);
    checkerList.clear();
    cachedResults.clear();
}

void EnvironmentManager::registerChecker(IEnvironmentChecker *checker)
{
    if (!checker)
        return;
    if (hasChecker(checker->id())) {
        delete checker;
        return;
    }
    // Registration order is also the order of running and of the results.
    checkerList.append(checker);
}

bool EnvironmentManager::hasChecker(const QString &id) const
{
    return findChecker(id) != nullptr;
}

IEnvironmentChecker *EnvironmentManager::findChecker(const QString &id) const
{
    for (IEnvironmentChecker *checker : checkerList) {
        if (checker && sameId(checker->id(), id))
            return checker;
    }
    return nullptr;
}

// Blank fields, including those of spaces only, are filled from the checker; what check() did set
// is kept.
EnvironmentCheckResult EnvironmentManager::checkAndComplete(IEnvironmentChecker *checker) const
{
    EnvironmentCheckResult result = checker->check();
    if (result.id.trimmed().isEmpty())
        result.id = checker->id();
    if (result.title.trimmed().isEmpty())
        result.title = checker->title();
    if (result.description.trimmed().isEmpty())
        result.description = checker->description();
    if (result.kind == EnvironmentCheckKindNone)
        result.kind = checker->kind();
    // Unlike the fields above, this one is overwritten even if check() set it.
    result.capability = checker->capability();
    return result;
}

QList<EnvironmentCheckResult> EnvironmentManager::runAllChecks()
{
    cachedResults.clear();
    for (IEnvironmentChecker *checker : checkerList) {
        if (checker)
            cachedResults.append(checkAndComplete(checker));
    }
    return cachedResults;
}

EnvironmentCheckResult EnvironmentManager::runCheck(const QString &id)
{
    if (IEnvironmentChecker *checker = findChecker(id)) {
        const EnvironmentCheckResult result = checkAndComplete(checker);
        updateCachedResult(result);
        return result;
    }
    // Not cached, so an unknown id leaves the startup and severity queries unchanged.
    return explanatoryResult(id, QStringLiteral("Checker not found: %1"),
                             QStringLiteral("No registered environment checker matches id '%1'."));
}

// Matches on the result's id, which check() may have set itself. A match is replaced in place,
// keeping its position; otherwise the result goes to the end.
void EnvironmentManager::updateCachedResult(const EnvironmentCheckResult &result)
{
    for (EnvironmentCheckResult &cached : cachedResults) {
        if (sameId(cached.id, result.id)) {
            cached = result;
            return;
        }
    }
    cachedResults.append(result);
}

// Never runs a checker; an id without a cached entry gets an explanatory result.
EnvironmentCheckResult EnvironmentManager::resultById(const QString &id) const
{
    for (const EnvironmentCheckResult &cached : cachedResults) {
        if (sameId(cached.id, id))
            return cached;
    }
    return explanatoryResult(
        id, QStringLiteral("No cached result for checker: %1"),
        QStringLiteral("The checker exists or may exist, but no cached result was found for id '%1'."));
}

bool EnvironmentManager::hasStartupNotification() const
{
    // False on an empty cache, as in the two queries below.
    return std::any_of(cachedResults.begin(), cachedResults.end(),
                       [](const EnvironmentCheckResult &r) { return r.notifyAtStartup; });
}

bool EnvironmentManager::hasCriticalIssue() const
{
    return std::any_of(cachedResults.begin(), cachedResults.end(),
                       [](const EnvironmentCheckResult &r) { return r.severity == EnvironmentSeverityCritical; });
}

bool EnvironmentManager::hasWarningOrHigher() const
{
    return std::any_of(cachedResults.begin(), cachedResults.end(), [](const EnvironmentCheckResult &r) {
        return r.severity == EnvironmentSeverityWarning || r.severity == EnvironmentSeverityCritical;
    });
}

QList<EnvironmentCheckResult> EnvironmentManager::startupNotificationResults() const
{
    QList<EnvironmentCheckResult> found;
    for (const EnvironmentCheckResult &cached : cachedResults) {
        if (cached.notifyAtStartup)
            found.append(cached);
    }
    return found;
}
