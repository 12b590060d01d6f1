#pragma once

// Client of the card simulator of the test rig (tests/tools/card-simulator).
//
// The simulator puts virtual cards into the rig's vpcd readers and is driven over a file socket
// ($TOLVANE_SIMULATOR_SOCKET, default /tmp/tolvane-card-simulator.sock, reachable from a test's own
// network namespace): one JSON object per line each way.
// Requests carry "command" and, where it applies, "reader" (0..5):
//   ping; insert {reader, card}; remove {reader}; log {reader}; clearLog {reader}; state {reader};
//   readFile {reader, path}; resetAll.
// Replies carry "ok" (true, or false with "error") and the command's fields ("atr", "log",
// "state", "data" as hexadecimal).
//
// The card object of insert:
//   {"personality": "akis" | "tckk" | "blank",
//    "atr": hex (optional; defaults map to the AKIS card type / the identity card),
//    "pin": "1234", "pinTries": 3, "soPin": "12345678", "soPinTries": 3,
//    "credentials": [{"certificate": "/abs/cert.der", "privateKey": "/abs/key.pem"}, ...],
//    "personalisation": "certificate-present" | "key-pair-no-certificate"   (akis),
//    "signatureFailure": "6982"       (optional: the signature command answers this status word),
//    "signatureFault": "flip"         (optional: the signature returned with every byte XOR 0x5a;
//                                      "longer": 64 zero bytes added; "shorter": its last byte cut),
//    "signatureDelayMs": 3000         (optional: the signature command answers that much later),
//    "signatureHold": "/abs/file"     (optional: the signature command answers only once that file
//                                      is gone, so that a test holds it for as long as it needs;
//                                      still there after a minute: it answers 6F00),
//    "psoChunk": n                    (optional: signature bytes sent before 61xx; tckk: 128),
//    "mseRestore": true               (optional, akis: MSE RESTORE with the key number selects that key),
//    "cardSerial": hex                (optional, akis: answer of the card-serial command),
//    "pinPadInput": "1234"}           (optional: what the holder types on a TRV-320 reader's keypad;
//                                      defaults to the card's PIN)

#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace tolvane::test {

class CardSimulator {
public:
    // True when the control socket answers.
    static bool isRunning();
    // Sends one request; throws std::runtime_error on a transport failure or "ok": false.
    static QJsonObject request(const QJsonObject &command);
    // Returns once pcscd reports the card (with its ATR) present in that reader.
    static void insert(int reader, const QJsonObject &card);
    // Returns once pcscd reports the reader empty.
    static void remove(int reader);
    // [{"c": "<command hex>", "r": "<response hex incl. SW>"}, ...], upper-case hexadecimal.
    static QJsonArray apduLog(int reader);
    static void clearLog(int reader);
    // {"present": bool, "pinTries": n, "soPinTries": n, "pin": "...", "soPin": "...",
    //  "pinVerified": bool, "soPinVerified": bool, "personality": "...", "atr": "..."}
    static QJsonObject state(int reader);
    // Content of an elementary file, path of FIDs from the MF: "3F00/3D00/2F11".
    static QByteArray readFile(int reader, const QString &path);
    // Removes every card (waiting until pcscd sees the readers empty) and clears the logs.
    static void resetAll();
};

// The pcscd reader name of rig reader 0..5.
QString rigReaderName(int reader);

// The commands of the reader's APDU log, upper-case hexadecimal, in order.
std::vector<std::string> loggedCommands(int reader);
// How many of the commands start with the prefix (upper-case hexadecimal).
int countCommands(const std::vector<std::string> &commands, const std::string &prefix);

} // namespace tolvane::test
