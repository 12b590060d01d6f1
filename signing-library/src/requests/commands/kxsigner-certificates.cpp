// "listSignerCertificatesAsJSON" and the certificate item of both certificate commands.

#include <algorithm>
#include <vector>

#include <easylogging++.h>

#include "kxsigner-certificate-item.h"
#include "kxsigner-commands.h"
#include "kxsigner-facade.h"
#include "kxsigner-reply.h"
#include "velk-akis.h"
#include "velk-log-values.h"

namespace velk::kxsigner {

namespace detail {

// Lists the certificates of one slot as a JSON array with one object each.
// listSignerCertificatesAsJSON picks the AKIS or the driver listing by the library name, sorts
// what it gets and has certificateItem build the objects; a thrown int or an empty list is
// answered through codeReply instead. The two code-30 replies are also used by the dispatcher,
// which answers refused values with them before a handler runs.
std::string certificateItem(const velk::x509::Certificate &certificate, bool withIssuerCommonName,
                            const QString &jobUUID, const QString &transactionUUID)
{
    ReplyObject item;
    // Each value is announced in the log before it is added.
    const auto logged = [&item](const char *announcement, const char *key, const std::string &value) {
        LOG(INFO) << "KXSigner : " << announcement;
        // base64Pair encodes the text's UTF-8 bytes, flags included: an expired certificate has
        // "isExpired" as "dHJ1ZQ==", not "true".
        item.base64Pair(key, value);
    };
    item.responseCode(codes::RESPONSE_SUCCESSFUL);
    LOG(INFO) << "KXSigner : " << "Returning certificate HEX value";
    // The hex text goes in as it stands, unlike the values added through logged, which a reader
    // must decode from Base64 first.
    item.pair("certificateHex", certificate.certificateHex);
    logged("Returning certificate serial number", "serialNumber", certificate.serialNumber);
    logged("Returning certificate subject common name", "commonName", certificate.subject);
    logged("Returning if certificate is expired", "isExpired", certificate.isExpired ? "true" : "false");
    logged("Returning certificate issuer", "issuer", certificate.issuer);
    if (withIssuerCommonName)
        logged("Returning certificate issuer common name", "issuerCommonName", certificate.issuerCommonName);
    logged("Returning certificate expiration date", "notAfter", certificate.notAfter);
    logged("Returning certificate issuance date", "notBefore", certificate.notBefore);
    logged("Returning certificate owner subject name", "subject", certificate.subject);
    LOG(INFO) << "KXSigner : " << "Returning transactionUUID";
    item.transactionUUID(transactionUUID);
    item.jobUUID(jobUUID);
    item.nonce();
    logged("Returning subjectNameSurname", "subjectCommonName", certificate.subjectNameSurname);
    // A certificate without an identity number still gets the key, with a fixed sentence as its
    // value; that sentence is Base64 too, so it has to be decoded before it is compared.
    logged("Returning certificate subject serial number", "subjectSerialNumber",
           certificate.subjectIdentityNumber.empty() ? std::string("No Subject Serial Number")
                                                     : certificate.subjectIdentityNumber);
    // The bare object without brackets, since replyList puts the brackets and commas around all
    // items together.
    return item.object();
}

std::string codeReply(long long code, const QString &jobUUID, const QString &transactionUUID)
{
    return ReplyObject().responseCode(code).nonce().jobUUID(jobUUID).transactionUUID(transactionUUID).reply();
}

std::string invalidSlotReply(const QString &jobUUID, const QString &transactionUUID)
{
    return ReplyObject()
        .responseCode(codes::ERROR_INVALID_SLOT_ID)
        .transactionUUID(transactionUUID)
        .jobUUID(jobUUID)
        .nonce()
        .pair("errorMessage", "invalid slot id")
        .reply();
}

// Shares its response code with invalidSlotReply, so only "errorMessage" tells the two apart.
// Pairs are written in call order, and here the nonce stands before the job.
std::string invalidDurationReply(const QString &jobUUID, const QString &transactionUUID)
{
    return ReplyObject()
        .responseCode(codes::ERROR_INVALID_SLOT_ID)
        .transactionUUID(transactionUUID)
        .nonce()
        .jobUUID(jobUUID)
        .pair("errorMessage", "invalid durationInSeconds")
        .reply();
}

} // namespace detail

std::string listSignerCertificatesAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method listSignerCertificatesAsJSON";
    const QJsonObject &values = request.object;
    const QString transactionUUID = request::text(values, "transactionUUID");
    const QString jobUUID = request::text(values, "jobUUID");

    const std::string library = request::utf8(values, "library");
    const bool akis = library == "akisp11";
    const QString driverPath = request::driverPathOf(library);

    const std::string slotText = request::utf8(values, "slotId");
    LOG(INFO) << "KXSigner : " << "Querying certificates with library " << velk::logging::loggableText(library)
              << " at slotID " << velk::logging::loggableText(slotText);
    // Read before the try block, so an int thrown here would go to the dispatcher and not through
    // the listing's own catch.
    const int slot = request::slotId(values);

    std::vector<velk::x509::Certificate> certificates;
    // Only an int is answered here, with that number as the response code. Any other exception
    // leaves the function and is turned into a reply by the dispatcher.
    try {
        if (akis) {
            LOG(INFO) << "KXSigner : " << "Retrieving certificates on AKIS device";
            const int result = pcsc::listAKISCertificates(slot, &certificates);
            LOG(INFO) << "KXSigner : " << "Retrieved AKIS certificates with result: " << result;
        } else {
            listCertificatesOnProvidedSlot(driverPath, slot, &certificates, library);
        }
    } catch (int code) {
        LOG(ERROR) << "KXSigner : " << "Cannot query the list of certificates at slot ID "
                   << velk::logging::loggableText(slotText);
        return detail::codeReply(code, jobUUID, transactionUUID);
    }
    LOG(INFO) << "KXSigner : " << "Found " << certificates.size() << " certificates";

    std::string reply;
    if (certificates.empty()) {
        // An empty list is no success: the reply is a single object with code 23, so a caller
        // never gets an empty array from this command.
        reply = detail::codeReply(codes::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND, jobUUID, transactionUUID);
    } else {
        // Comparing with a > b puts the greatest certificate first, and the stable sort keeps
        // equal ones in the order they were listed: ranks 1, 3a, 3b, 2 become 3a, 3b, 2, 1.
        std::stable_sort(certificates.begin(), certificates.end(),
                         [](const velk::x509::Certificate &a, const velk::x509::Certificate &b) { return a > b; });
        std::vector<std::string> items;
        // Every item carries the request's ids and a nonce of its own, so each object can be read
        // without its neighbours.
        for (const velk::x509::Certificate &certificate : certificates)
            items.push_back(detail::certificateItem(certificate, true, jobUUID, transactionUUID));
        reply = replyList(items);
    }
    LOG(INFO) << "KXSigner : " << "Completed retrieving certificates from the smart card";
    return reply;
}

} // namespace velk::kxsigner
