#pragma once

#include <QString>
#include <QStringList>

class TolvaneManager;

// The single-instance bus's name.
extern const QString BusName;

// Handles one command message (from the command line or the bus); ignores what it does not know.
void handleCommandJson(TolvaneManager &manager, const QString &message);

// {"cmd":"show","ts":<now in ms>}, compact.
QString defaultStartMessage();

// The positional words of the command line (any argument after the program name, trimmed and
// lower-cased).
struct StartWords {
    bool installationMode = false;
    bool desktopMode = false;
};
StartWords scanStartWords(const QStringList &arguments);

// Hands the message to a running instance; true when one took it. Retries while another copy
// of this program runs whose bus is not yet listening.
bool handOffToRunningInstance(const QString &message);

// Registers the compiled-in images and fonts (the classes live in a static library).
void initManagerResources();

// The five application fonts and the style sheet that names their family.
void registerApplicationFonts();

// The TLS library banner, written through the toolkit's message output.
void writeLibraryBanner();
