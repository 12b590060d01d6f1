#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;
class SingleInstanceBus;
class TolvaneManager;

// The single-instance bus's name.
extern const QString BusName;

// Handles one command message (from the command line or the bus); ignores what it does not know.
void handleCommandJson(TolvaneManager &manager, const QString &message);

// Each message a new start hands over through the bus: the new start brings back a service the
// manager stopped restarting (or that failed to start), then its command is handled.
void connectHandOvers(SingleInstanceBus &bus, TolvaneManager &manager);

// {"cmd":"show","ts":<now in ms>}, compact.
QString defaultStartMessage();

// The positional words of the command line (any argument after the program name, trimmed and
// lower-cased).
struct StartWords {
    bool installationMode = false;
    bool desktopMode = false;
};
StartWords scanStartWords(const QStringList &arguments);

// A start that may not run: says why in the log and on standard error; returns the exit status.
int refuseStart(const QString &why);

// Loads and installs the toolkit's Turkish texts from its translations folder; null (and
// nothing changed) when they are not there. The translator belongs to the application.
QTranslator *installQtTranslation(QCoreApplication &application);

// Registers the compiled-in images and fonts (the classes live in a static library).
void initManagerResources();

// The five application fonts and the style sheet that names their family.
void registerApplicationFonts();

// The TLS library banner, written through the toolkit's message output.
void writeLibraryBanner();
