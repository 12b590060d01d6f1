#pragma once

#include <QString>

// Reads the smart-card configuration for the environment checks.
class EnvironmentConfigReader {
public:
    EnvironmentConfigReader() = default;

    bool loadFromContents(const QString &xml);
    bool isLoaded() const { return loaded; }
    QString errorString() const { return error; }

private:
    bool loaded = false;
    QString error;
};
