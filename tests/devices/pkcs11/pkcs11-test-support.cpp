/*
 * Sets up what a PKCS#11 test needs: a log it can read back, a module it can script and throwaway
 * certificates. FakeModule loads the shared library and takes two functions from it: one gives the
 * configuration struct that the add methods fill in place, the other empties it. A test fills
 * those tables first, then passes a context from contextFor to openSessionOn, which loads,
 * initialises and opens in that order. Broken setup is thrown as an exception, while a PKCS#11
 * refusal comes back as a failed assertion result.
 */
#include "pkcs11-test-support.h"

#include <dlfcn.h>

#include <QFile>
#include <QtGlobal>
#include <cstring>
#include <stdexcept>

#include "velk-logging.h"

namespace tolvane::test {

// path_ is built from dir_, so dir_ has to stay declared before it in the class.
LogCapture::LogCapture() : path_(dir_.file("test.log"))
{
    velk::logging::configureWithPath(path_, false);
}

std::string LogCapture::text() const
{
    QFile file(QString::fromStdString(path_));
    // A log that cannot be opened reads as empty, so contains() answers false and count() 0 for a
    // non-empty fragment.
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    return file.readAll().toStdString();
}

int LogCapture::count(const std::string &fragment) const
{
    const std::string all = text();
    int n = 0;
    // The search resumes behind the whole match, so matches do not overlap: "aa" counts twice in
    // "aaaa". The fragment needs at least one character for the search to move on.
    for (auto at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + fragment.size()))
        ++n;
    return n;
}

FakeModule::FakeModule(const char *path) : path_(path ? path : TOLVANE_FAKE_MODULE)
{
    // A library is mapped once per process, so code that later loads the same file works on the
    // very tables filled here. The handle stays open, which keeps config_ and reset_ valid.
    void *module = dlopen(path_, RTLD_NOW);
    if (!module)
        throw std::runtime_error(std::string("cannot load the test module: ") + dlerror());
    auto config = reinterpret_cast<FakeModuleConfig *(*)()>(dlsym(module, "fake_module_config"));
    if (!config)
        throw std::runtime_error("the test module has no fake_module_config");
    config_ = config();
    reset_ = reinterpret_cast<void (*)()>(dlsym(module, "fake_module_reset"));
    if (!reset_)
        throw std::runtime_error("the test module has no fake_module_reset");
}

FakeSlot &FakeModule::addSlot(CK_SLOT_ID id, const std::string &label, const std::string &description)
{
    if (config_->slotCount >= FAKE_MAX_SLOTS)
        throw std::logic_error("too many fake slots");
    FakeSlot &slot = config_->slotTable[config_->slotCount++];
    // Clears what an earlier test left in the entry. Copying at most size - 1 characters then
    // leaves a zero at the end, so longer texts are cut but still terminated.
    std::memset(&slot, 0, sizeof slot);
    slot.id = id;
    std::strncpy(slot.label, label.c_str(), sizeof slot.label - 1);
    std::strncpy(slot.description, description.c_str(), sizeof slot.description - 1);
    return slot;
}

void FakeModule::set(FakeAttribute &attribute, const QByteArray &value)
{
    // Checked before anything is written, so a value that is too long leaves the attribute as it
    // was.
    if (static_cast<size_t>(value.size()) > sizeof attribute.value)
        throw std::logic_error("fake attribute too long");
    std::memset(&attribute, 0, sizeof attribute);
    std::memcpy(attribute.value, value.constData(), static_cast<size_t>(value.size()));
    attribute.length = static_cast<CK_ULONG>(value.size());
    // An empty value is still present, with length 0; that differs from an attribute never set.
    attribute.present = true;
}

FakeObject &FakeModule::addObject(CK_OBJECT_CLASS objectClass, const QByteArray &label, const QByteArray &id)
{
    if (config_->objectCount >= FAKE_MAX_OBJECTS)
        throw std::logic_error("too many fake objects");
    FakeObject &object = config_->objectTable[config_->objectCount];
    std::memset(&object, 0, sizeof object);
    // Handles follow the table index: the first object gets 100, the second 101. The count is
    // therefore raised only afterwards.
    object.handle = static_cast<CK_OBJECT_HANDLE>(100 + config_->objectCount);
    ++config_->objectCount;
    object.objectClass = objectClass;
    set(object.label, label);
    set(object.id, id);
    return object;
}

FakeObject &FakeModule::addCertificate(const QByteArray &der, const QByteArray &label, const QByteArray &id,
                                       const QByteArray &serialDer)
{
    FakeObject &object = addObject(CKO_CERTIFICATE, label, id);
    set(object.value, der);
    if (!serialDer.isEmpty())
        set(object.serialNumber, serialDer);
    return object;
}

velk::kxsigner::pkcs11::SignerContext contextFor(const std::string &path, const std::string &library)
{
    velk::kxsigner::pkcs11::SignerContext context;
    context.library = library;
    context.driverPath = QString::fromStdString(path);
    return context;
}

::testing::AssertionResult openSessionOn(velk::kxsigner::pkcs11::SignerContext *context)
{
    const CK_RV loaded = loadPKCS11LibraryDynamically(context);
    if (loaded != CKR_OK)
        return ::testing::AssertionFailure() << "loading the module answered " << loaded;
    initializePKCS11AfterLoadingLibrary(context);
    const CK_RV opened = openSessionOnProvidedSlotOfSmartCard(context);
    if (opened != CKR_OK)
        return ::testing::AssertionFailure() << "opening a session answered " << opened;
    return ::testing::AssertionSuccess();
}

QByteArray makeCertificate(const TempDir &dir, const std::string &commonName, const std::string &serialHex,
                           std::string *serialDecimal)
{
    const std::string stem = dir.file("self-" + serialHex);
    std::string output;
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                shellQuote(stem + ".key") + " -outform DER -out " + shellQuote(stem + ".der") +
                                " -days 30 -subj " + shellQuote("/CN=" + commonName) + " -set_serial 0x" + serialHex;
    if (runCommand(command, &output) != 0)
        throw std::runtime_error("openssl failed: " + output);
    // The serial is read back from the finished certificate, so "7B" gives "123".
    if (serialDecimal) {
        std::string serial;
        runCommand("openssl x509 -inform DER -noout -serial -in " + shellQuote(stem + ".der"), &serial);
        // "serial=7B" -> decimal via the shell's arithmetic is too small for long serials; tests use short ones.
        const auto eq = serial.find('=');
        *serialDecimal = std::to_string(std::stoull(serial.substr(eq + 1), nullptr, 16));
    }
    return readFile(stem + ".der");
}

} // namespace tolvane::test
